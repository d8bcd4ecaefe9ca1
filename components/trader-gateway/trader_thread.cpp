#include "components/trader-gateway/trader_thread.h"

#include <system_error>

namespace mvr::trader {

TraderThread::~TraderThread() {
    // Still joinable only when the trader ends on this very thread (its reference was the
    // last) or was left behind: it ends right after this.
    if (thread_.joinable())
        thread_.detach();
}

bool TraderThread::Start(std::function<void()> body) {
    {
        const std::lock_guard lock(mutex_);
        running_ = true;
    }
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            running_id_ = std::this_thread::get_id();
            body();
            running_id_ = std::thread::id();
            {
                const std::lock_guard lock(mutex_);
                running_ = false;
            }
            ended_.notify_all();
        });
    } catch (const std::system_error&) {
        const std::lock_guard lock(mutex_);
        running_ = false;
        return false;
    }
    return true;
}

bool TraderThread::Stop(std::chrono::milliseconds bound) {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
        return true;
    std::unique_lock lock(mutex_);
    const bool ended = ended_.wait_for(lock, bound, [&] { return !running_; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();
    return ended;
}

} // namespace mvr::trader
