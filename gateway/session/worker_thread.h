#pragma once
// A thread that is asked to stop and given a bound to do so. When it has not ended by
// then it is let go rather than killed: its body holds shared references to all it uses,
// so it may finish later without touching anything its owner has freed.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace mvr4::server {

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Waits for the thread as StopWithin does with no time at all: a thread still running
    // is let go.
    ~WorkerThread();

    // Starts `body` on a new thread; throws std::system_error when none can be had.
    void Start(std::function<void()> body);
    bool Running() const { return thread_.joinable(); }
    // Waits up to `bound` for the body to return (the caller has asked it to). True when
    // it ended (or never ran); false when it was let go still running.
    bool StopWithin(std::chrono::milliseconds bound);

private:
    struct Done;
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

} // namespace mvr4::server
