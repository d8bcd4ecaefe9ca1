#pragma once
// A thread of the trader, waited for within a bound and never killed: one still in a call
// when its bound runs out is left to end by itself. Its body holds a reference to the
// trader, so a thread left behind never outlives what it uses; when that reference is the
// last, the trader ends on the thread itself, which is then detached.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mvr::trader {

class TraderThread {
public:
    TraderThread() = default;
    TraderThread(const TraderThread&) = delete;
    TraderThread& operator=(const TraderThread&) = delete;
    ~TraderThread();

    // Runs `body` on a new thread; false when none could be made.
    bool Start(std::function<void()> body);
    // Waits at most `bound` for the thread to end. False when it did not: it is left to end
    // by itself. True at once when no thread runs, or on the thread itself.
    bool Stop(std::chrono::milliseconds bound);
    bool Started() const { return thread_.joinable(); }
    // True on the thread itself, while its body runs.
    bool IsCurrent() const { return running_id_.load() == std::this_thread::get_id(); }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::atomic<std::thread::id> running_id_{};
};

} // namespace mvr::trader
