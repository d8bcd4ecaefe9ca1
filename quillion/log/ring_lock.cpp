#include "quillion/log/ring_lock.h"

#include "quillion/log/trace_log_format.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quillion {

namespace {

// A holder keeps the lock for the time of one copy: spin a little, then yield, and
// after a while sleep so that a long wait does not burn a processor.
void Backoff(unsigned round) {
    constexpr unsigned kBusySpins = 64;
    constexpr unsigned kYields = 2000;
    if (round < kBusySpins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (round < kYields) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct flock LockRange(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = tracelog::kLockWordOffset;
    range.l_len = sizeof(std::uint32_t);
    return range;
}

std::atomic<unsigned> g_forks{0};

void CountFork() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Changes in a child process after each fork.
unsigned ForkGeneration() {
    static const bool registered = (::pthread_atfork(nullptr, nullptr, CountFork), true);
    (void)registered;
    return g_forks.load(std::memory_order_relaxed);
}

} // namespace

RingLock::RingLock(int fileFd, std::string path, std::uint32_t& lockWord)
    : fileFd_(fileFd), path_(std::move(path)), lockWord_(&lockWord) {
    openOwnDescriptor();
}

RingLock::~RingLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

// A new open file description of the mapped file (not a duplicate, which would share
// the parent's), so that its locks are this process's alone. By the path only where
// /proc is missing.
void RingLock::openOwnDescriptor() {
    forkGeneration_ = ForkGeneration();
    const std::string self = "/proc/self/fd/" + std::to_string(fileFd_);
    int fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    if (fd_ < 0)
        kernelLocks_ = false;
}

RingLock::Kernel RingLock::tryKernelLock() {
    for (;;) {
        struct flock range = LockRange(F_WRLCK);
        if (::fcntl(fd_, F_OFD_SETLK, &range) == 0)
            return Kernel::taken;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EACCES ? Kernel::busy : Kernel::unsupported;
    }
}

void RingLock::unlockKernel() {
    struct flock range = LockRange(F_UNLCK);
    while (::fcntl(fd_, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
    }
}

bool RingLock::acquire(std::chrono::milliseconds wait) {
    if (kernelLocks_ && forkGeneration_ != ForkGeneration())
        openOwnDescriptor();
    if (!kernelLocks_)
        return acquireWordOnly(wait);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (unsigned round = 0;; ++round) {
        const Kernel state = tryKernelLock();
        if (state == Kernel::taken)
            break;
        if (state == Kernel::unsupported) {
            kernelLocks_ = false;
            return acquireWordOnly(wait);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Backoff(round);
    }
    // Every live holder keeps the kernel lock while the word is set: a set word now
    // belongs to a process that died in the middle of a write.
    std::atomic_ref<std::uint32_t>(*lockWord_).store(1, std::memory_order_seq_cst);
    return true;
}

bool RingLock::acquireWordOnly(std::chrono::milliseconds wait) {
    std::atomic_ref<std::uint32_t> word(*lockWord_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (unsigned round = 0;; ++round) {
        std::uint32_t expected = 0;
        if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            word.store(1, std::memory_order_seq_cst);
            return true;
        }
        Backoff(round);
    }
}

void RingLock::release() {
    std::atomic_ref<std::uint32_t>(*lockWord_).store(0, std::memory_order_release);
    if (kernelLocks_)
        unlockKernel();
}

} // namespace quillion
