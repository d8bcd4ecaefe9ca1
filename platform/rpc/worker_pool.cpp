#include "platform/rpc/worker_pool.h"

#include <chrono>

namespace mvr::rpc::detail {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit)
    : queue_(std::make_shared<Queue>()) {
    queue_->limit = queue_limit;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([queue = queue_] { Work(queue); });
}

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::Stop() {
    std::deque<std::function<void()>> dropped; // destroyed outside the lock
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
        dropped.swap(queue_->jobs);
    }
    queue_->wake.notify_all();
    for (auto& t : threads_) {
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

bool WorkerPool::Submit(std::function<void()> job) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stopping || queue_->jobs.size() >= queue_->limit)
            return false;
        queue_->jobs.push_back(std::move(job));
    }
    queue_->wake.notify_one();
    return true;
}

void WorkerPool::Work(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queue->mutex);
            // Bounded waits: the stop flag is looked at twice a second at least.
            while (!queue->stopping && queue->jobs.empty())
                queue->wake.wait_for(lock, std::chrono::milliseconds(500));
            if (queue->stopping)
                return;
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
    }
}

} // namespace mvr::rpc::detail
