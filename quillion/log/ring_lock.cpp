#include "quillion/log/ring_lock.h"

#include <atomic>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quillion {

namespace {

// A live holder keeps the word for the time of one copy. Ending is looked for after
// this long, then at this interval and once more at the end of the wait.
constexpr std::chrono::milliseconds kFirstCheck{10};
constexpr std::chrono::milliseconds kCheckInterval{50};

// Spin a little, then yield, and after a while sleep so that a long wait does not burn
// a processor.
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

} // namespace

RingLock::RingLock(int fileFd, std::string path, std::uint32_t& lockWord,
                   std::atomic_flag& threadFlag)
    : mark_(fileFd, std::move(path), threadFlag), lockWord_(&lockWord) {
    adoptThisProcess();
}

// Our id and mark; again in a forked child, which must not write under its parent's id.
void RingLock::adoptThisProcess() {
    forkGeneration_ = ForkGeneration();
    id_ = mark_.set(static_cast<std::uint32_t>(::getpid()));
}

bool RingLock::acquire(std::chrono::milliseconds wait) {
    if (forkGeneration_ != ForkGeneration()) [[unlikely]]
        adoptThisProcess();
    std::uint32_t expected = 0;
    if (std::atomic_ref<std::uint32_t>(*lockWord_)
            .compare_exchange_strong(expected, id_, std::memory_order_acquire,
                                     std::memory_order_relaxed)) [[likely]]
        return true;
    return acquireContended(wait);
}

bool RingLock::acquireContended(std::chrono::milliseconds wait) {
    std::atomic_ref<std::uint32_t> word(*lockWord_);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + wait;
    auto nextCheck = start + kFirstCheck;
    for (unsigned round = 0;; ++round) {
        // Read first, so that waiters do not pull the word's line away from its holder.
        std::uint32_t holder = word.load(std::memory_order_relaxed);
        if (holder == 0 && word.compare_exchange_strong(holder, id_, std::memory_order_acquire,
                                                        std::memory_order_relaxed))
            return true;
        // Here `holder` is the non-zero id found in the word.
        const auto now = std::chrono::steady_clock::now();
        const bool last = now >= deadline;
        if (last || now >= nextCheck) {
            // Taken over only from the holder found ended, should it still hold it.
            if (mark_.holderEnded(holder) &&
                word.compare_exchange_strong(holder, id_, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            if (last)
                return false;
            nextCheck = now + kCheckInterval;
        }
        Backoff(round);
    }
}

void RingLock::release() {
    std::atomic_ref<std::uint32_t>(*lockWord_).store(0, std::memory_order_release);
}

} // namespace quillion
