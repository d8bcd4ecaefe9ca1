#pragma once
// The lock that serialises writers of one trace log file (processes, and streams of one
// process): the lock word in the file header, holding 0 when free and the holder's id
// (its process id, see writer_mark.h) while held. Taking and giving it back is a
// compare-and-swap and a store, with no system call. A waiter that finds it held for
// more than a moment asks whether the holder has ended and takes the word over, by
// compare-and-swap from that holder's id, only then: a holder that is alive but stalled
// (stopped, paging) is never overtaken.
//
// Limits. A dead holder's id taken again by a new writer (the process id reused) keeps
// the word looking held to others until that writer takes the lock (its open does): it
// knows the word is not its own and takes it over. Where the file system has no
// open-file-description locks, the process table decides (kill(pid, 0)): a reused
// process id then keeps a dead holder's word held, and a holder in another pid
// namespace can be taken for ended.
#include "quillion/log/writer_mark.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace quillion {

class RingLock {
public:
    // `fileFd` is the file (at `path`) opened for writing, `lockWord` the word in its
    // mapped header, `threadFlag` the flag taken before it by this process's threads.
    RingLock(int fileFd, std::string path, std::uint32_t& lockWord, std::atomic_flag& threadFlag);
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;

    // Takes the lock, waiting at most `wait` for another holder to let go. False when
    // it is still held by a live process at the end.
    bool acquire(std::chrono::milliseconds wait);
    void release();

private:
    bool acquireContended(std::chrono::milliseconds wait);
    void adoptThisProcess();

    WriterMark mark_;
    std::uint32_t* lockWord_;
    std::uint32_t id_ = 0;
    unsigned forkGeneration_ = 0;
};

} // namespace quillion
