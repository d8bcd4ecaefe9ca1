#pragma once
// The serial queue: a concurrent queue of records and the place of a worker thread. No
// operation fills the queue or starts the thread, so with or without it the gateway
// stores and sends exactly the same; the service module creates it when asked to and
// terminates it when it stops.
#include <tbb/concurrent_queue.h>

#include <thread>

namespace mvr4::server {

template <class Record, class Queue = tbb::concurrent_queue<Record>> class KOV_Serial {
public:
    KOV_Serial() = default;
    KOV_Serial(const KOV_Serial&) = delete;
    KOV_Serial& operator=(const KOV_Serial&) = delete;

    // No thread runs, so there is nothing to stop.
    long Terminate() { return 0; }

    const Queue& Records() const { return queue_; }

private:
    Queue queue_;
    std::thread worker_; // never started
};

} // namespace mvr4::server
