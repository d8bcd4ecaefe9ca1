#pragma once
// A thread that is asked to stop and given a bound to do so, and never killed: one still
// running when its bound runs out is let go. What it ends with is shared with it, and its
// body holds what it uses, so it may finish later without touching anything its owner has
// freed; its owner may even end on the thread itself (the body's reference was the last).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace mvr::sync {

class BoundedThread {
public:
    BoundedThread() = default;
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;
    // A thread still running is let go, as StopWithin does with no time at all.
    ~BoundedThread();

    // Runs `body` on a new thread, once this has returned (so the body finds itself
    // known); false when no thread could be had.
    [[nodiscard]] bool Start(std::function<void()> body);
    bool Running() const { return thread_.joinable(); }
    // Waits up to `bound` for the body to return (the caller has asked it to). True when it
    // ended (or never ran, or this is the thread itself); false when it was let go still
    // running.
    bool StopWithin(std::chrono::milliseconds bound);
    // True on the thread itself, while its body runs.
    bool IsCurrent() const;

private:
    struct Done;
    std::shared_ptr<Done> done_;
    std::thread thread_;
    std::atomic<std::thread::id> id_{}; // the thread's, while it is ours
};

} // namespace mvr::sync
