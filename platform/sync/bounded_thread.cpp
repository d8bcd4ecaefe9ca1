/*
 * Runs one body on its own thread and lets its owner wait a bounded time for it to finish: a body
 * that has returned is joined, and one still running is detached. The thread and its owner share a
 * Done record through shared_ptr, so the flag the body sets on return stays valid after the owner
 * has let it go. Start must finish before the body begins, and StopWithin clears the owner's hold
 * on the thread.
 */
#include "platform/sync/bounded_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace mvr::sync {

struct BoundedThread::Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false; // its owner knows it: the body may run
    bool value = false;   // the body has returned
};

BoundedThread::~BoundedThread() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // its owner ends on it: it ends right after
    else
        StopWithin(std::chrono::milliseconds(0));
}

bool BoundedThread::Start(std::function<void()> body) {
    auto done = std::make_shared<Done>();
    try {
        thread_ = std::thread([done, body = std::move(body)] {
            {
                std::unique_lock lock(done->mutex);
                // The body waits until Start has stored thread_ and id_, so IsCurrent is already
                // true inside it.
                done->changed.wait(lock, [&] { return done->started; });
            }
            body();
            {
                const std::lock_guard lock(done->mutex);
                done->value = true;
            }
            done->changed.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    done_ = done;
    id_ = thread_.get_id();
    {
        const std::lock_guard lock(done->mutex);
        done->started = true;
    }
    done->changed.notify_all();
    return true;
}

bool BoundedThread::StopWithin(std::chrono::milliseconds bound) {
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
        return true;
    bool ended = false;
    {
        std::unique_lock lock(done_->mutex);
        ended = done_->changed.wait_for(lock, bound, [&] { return done_->value; });
    }
    // id_ is cleared before the join or detach, so IsCurrent turns false on a thread once it is no
    // longer owned.
    id_ = std::thread::id();
    if (ended)
        thread_.join();
    else
        thread_.detach();
    done_.reset();
    return ended;
}

bool BoundedThread::IsCurrent() const {
    return id_.load() == std::this_thread::get_id();
}

} // namespace mvr::sync
