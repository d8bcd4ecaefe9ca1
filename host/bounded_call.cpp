/*
 * Runs a call on a worker thread and waits a bounded time for it, and takes a mutex by retrying
 * within a bound. The worker shares the Completion and the call through shared pointers, so a
 * worker left running after the wait still owns both.
 */
#include "host/bounded_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace mvr::host {
namespace {

struct Completion {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

} // namespace

bool CallWithin(std::function<void()> call, std::chrono::milliseconds bound) {
    auto completion = std::make_shared<Completion>();
    auto shared = std::make_shared<std::function<void()>>(std::move(call));
    std::thread worker;
    try {
        worker = std::thread([completion, shared] {
            try {
                (*shared)();
            } catch (...) {
                // The caller only learns whether the call ended; it reports on its own.
            }
            const std::lock_guard lock(completion->mutex);
            completion->done = true;
            completion->done_cv.notify_all();
        });
    } catch (const std::system_error&) {
        // Without a thread to spare, the call is made here, unbounded, rather than skipped.
        try {
            (*shared)();
        } catch (...) {
        }
        return true;
    }
    std::unique_lock lock(completion->mutex);
    // The predicate covers a worker that set done before the wait began, and spurious wakeups.
    const bool finished =
        completion->done_cv.wait_for(lock, bound, [&] { return completion->done; });
    lock.unlock();
    // Joining only a finished worker keeps the caller bounded; detaching the other lets worker be
    // destroyed without std::terminate.
    if (finished)
        worker.join();
    else
        worker.detach();
    return finished;
}

bool LockWithin(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound,
                std::chrono::milliseconds slice, const std::function<bool()>& give_up) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (lock.try_lock())
            return true;
        // The bound and give_up are tested only after a failed try, so a free lock is taken even
        // with a zero bound.
        if ((give_up && give_up()) || std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(slice);
    }
}

} // namespace mvr::host
