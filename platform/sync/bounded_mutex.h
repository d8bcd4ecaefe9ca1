#pragma once
// A mutex whose waiters can give up after a bound. Built on a plain mutex and a condition
// variable rather than std::timed_mutex, whose timed wait the thread sanitizer of our
// toolchain cannot follow.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mvr::sync {

class BoundedMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        free_.wait(guard, [&] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& bound) {
        std::unique_lock guard(mutex_);
        if (!free_.wait_for(guard, bound, [&] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

} // namespace mvr::sync
