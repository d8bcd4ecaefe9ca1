#pragma once
// A bounded pool of worker threads for incoming calls, so that a slow call never
// stalls the I/O thread or the other callers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

    // Lets the running calls finish, drops the waiting ones and joins the threads. Called
    // from a worker (a call that stops its own server), that worker is left to end on
    // its own once its call returns; it may outlive the pool.
    // Never call it from the loop thread.
    void Stop();

    // False when the queue is full or the pool stops.
    bool Submit(std::function<void()> job);

private:
    // Shared with every worker, so that a worker that outlives the pool still has it.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::size_t limit = 0;
        bool stopping = false;
    };
    static void Work(const std::shared_ptr<Queue>& queue);

    std::shared_ptr<Queue> queue_;
    std::vector<std::thread> threads_;
};

} // namespace mvr::rpc::detail
