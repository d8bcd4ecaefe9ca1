/*
 * Runs a body on a std::thread and records its end in a Done block shared by the thread and its
 * owner. StopWithin waits on that block's condition variable with a timeout, then joins or
 * detaches. The thread's lambda holds its own reference to Done, so a detached thread still writes
 * into live memory.
 */
#include "gateway/session/worker_thread.h"

#include <condition_variable>
#include <mutex>

namespace mvr4::server {

struct WorkerThread::Done {
    std::mutex mutex;
    std::condition_variable ended;
    bool value = false;
};

WorkerThread::~WorkerThread() {
    // With a zero bound, only a thread that has already ended is joined; one still running is
    // detached.
    StopWithin(std::chrono::milliseconds(0));
}

void WorkerThread::Start(std::function<void()> body) {
    auto done = std::make_shared<Done>();
    thread_ = std::thread([done, body = std::move(body)] {
        body();
        {
            const std::lock_guard lock(done->mutex);
            // The flag is set under the mutex before notify, so a waiter checking the predicate
            // cannot miss the end.
            done->value = true;
        }
        done->ended.notify_all();
    });
    // done_ is set only after the thread was created, so a throwing thread constructor leaves it
    // unchanged.
    done_ = std::move(done);
}

bool WorkerThread::StopWithin(std::chrono::milliseconds bound) {
    // This is true for a thread never started or already joined or detached.
    if (!thread_.joinable()) {
        return true;
    }
    bool ended = false;
    {
        std::unique_lock lock(done_->mutex);
        ended = done_->ended.wait_for(lock, bound, [&] { return done_->value; });
    }
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
    // Only the owner's reference is dropped; a detached thread keeps Done alive until it ends.
    done_.reset();
    return ended;
}

} // namespace mvr4::server
