#pragma once
// A bounded pool of worker threads for incoming calls, so that a slow call never
// stalls the I/O thread or the other callers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mvr::rpc::detail {

class WorkerPool {
public:
    // `threads` workers, at most `queue_limit` calls waiting for one.
    WorkerPool(std::size_t threads, std::size_t queue_limit);
    ~WorkerPool(); // Stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Lets the running calls finish, drops the waiting ones and joins the threads.
    // Never call it from the loop thread or a worker.
    void Stop();

    // False when the queue is full or the pool stops.
    bool Submit(std::function<void()> job);

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t queue_limit_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace mvr::rpc::detail
