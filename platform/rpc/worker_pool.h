#pragma once
// The worker threads that run incoming calls, so that a slow call never stalls the I/O
// thread or the other callers.
//
// A call that calls back into its client, whose handler calls us again, needs a second
// thread while the first waits; so the pool grows, up to a ceiling, whenever every
// thread is busy and calls wait, and threads beyond the first ones end after a while
// idle. Each connection queues its calls on a lane of its own: lanes take turns, a lane
// runs at most a quarter of the ceiling at once and queues at most a quarter of the
// queue, and an idle thread serves whichever lane waits, so a flooding or stalled client
// never holds the others' calls.
//
// The calls a client makes from a callback into it, for the call that waits on that
// callback, must never wait behind that call's own lane (which may be full of calls
// waiting on callbacks): they go on the connection's nested lane, which runs beside the
// other and takes as many calls as there are callbacks into that client in progress.
// Nor may they wait for a thread while every thread waits on a callback (several
// connections can fill the pool so): a nested call that finds no thread free gets one of
// its own beyond the ceiling, up to as many again, and is refused beyond.
//
// A thread that cannot be created (a process or memory limit) leaves the pool as it was:
// the job waits for the threads the pool has, or, when it has none (or the job is a
// nested call, which cannot wait), it is refused and never runs.
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mvr::rpc::detail {

class WorkerPool {
public:
    struct Limits {
        std::size_t threads = 16;      // kept ready
        std::size_t max_threads = 256; // grown to while calls wait
        std::size_t queue_limit = 4096;
    };
    explicit WorkerPool(Limits limits);
    ~WorkerPool(); // Stop()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // One caller's queue (a connection's): kept by the caller, given to Submit.
    struct Lane;
    std::shared_ptr<Lane> NewLane();
    // A nested lane: its calls run at once, and it takes one only while a callback into its
    // client is in progress for each call it runs or holds (Grant).
    std::shared_ptr<Lane> NewNestedLane();
    // A callback into the nested lane's client starts (true) or ends (false).
    void Grant(const std::shared_ptr<Lane>& lane, bool start);

    // Lets the running calls finish, drops the waiting ones and joins the threads. Called
    // from a worker (a call that stops its own server), that worker is left to end on
    // its own once its call returns; it may outlive the pool.
    // Never call it from the loop thread.
    void Stop();

    // False when the queue (or the lane's share of it) is full, the pool stops, a nested
    // lane has no callback in progress for the job, or no thread can be had to run it
    // (above). A job refused never runs; one taken runs unless the pool stops first.
    // Without a lane the job goes on a lane shared by every such caller, with no share
    // limit.
    bool Submit(std::function<void()> job, const std::shared_ptr<Lane>& lane = nullptr);

    // True while a job of `lane` waits or runs.
    bool InProgress(const std::shared_ptr<Lane>& lane) const;
    // The threads the pool has, each of them running.
    std::size_t Threads() const;

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state, std::list<std::thread>::iterator self);
    // With the state's lock held: false (and the reason) when no thread could be made.
    static bool Spawn(const std::shared_ptr<State>& state, std::string& failure);

    std::shared_ptr<State> state_;
};

} // namespace mvr::rpc::detail
