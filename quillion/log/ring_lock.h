#pragma once
// The lock that serialises processes writing one trace log file. The lock word in the
// file header says "held" to every reader of the layout; next to it each holder keeps
// a kernel lock (an open-file-description lock on the lock word's bytes), which the
// kernel drops when the holding process dies. So a lock word found set while the
// kernel lock is ours was left by a process that ended while writing and is taken
// over, and a holder that is alive but stalled is never overtaken. The kernel lock is
// kept on a descriptor of its own, opened afresh in a child after fork: a description
// shared with the parent would let both hold it at once.
#include <chrono>
#include <cstdint>
#include <string>

namespace quillion {

class RingLock {
public:
    // `fileFd` is the file (at `path`) opened for writing, `lockWord` the word in its
    // mapped header.
    RingLock(int fileFd, std::string path, std::uint32_t& lockWord);
    ~RingLock();
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;

    // Takes the lock, waiting at most `wait` for another holder to let go. False when
    // it is still held by a live process at the end.
    bool acquire(std::chrono::milliseconds wait);
    void release();

private:
    enum class Kernel { taken, busy, unsupported };
    Kernel tryKernelLock();
    void unlockKernel();
    bool acquireWordOnly(std::chrono::milliseconds wait);
    void openOwnDescriptor();

    int fileFd_;
    std::string path_;
    int fd_ = -1;
    unsigned forkGeneration_ = 0;
    std::uint32_t* lockWord_;
    // Cleared when the file system offers no such lock: then a word held past the wait
    // is taken to be a dead holder's, as nothing better can be known.
    bool kernelLocks_ = true;
};

} // namespace quillion
