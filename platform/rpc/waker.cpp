/*
 * Implements Waker on a Linux futex over its 32-bit state. Wake sets the state to woken and makes
 * a system call only when the waiter has marked itself sleeping. WaitUntil sleeps on the word
 * until it changes or the deadline passes.
 */
#include "platform/rpc/waker.h"

#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mvr::rpc::detail {
namespace {

// The futex calls treat the atomic as a plain 32-bit word, which needs the two to be the same
// size.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec& left) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &left,
            nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

} // namespace

void Waker::Wake() {
    if (state_.exchange(kWoken, std::memory_order_release) == kSleeping)
        FutexWakeOne(state_);
}

bool Waker::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kWoken)
            return true;
        // An armed waiter marks itself sleeping before it waits. If a Wake swapped in woken first,
        // the exchange fails and the loop looks again, so that wake-up is not missed.
        if (state == kArmed &&
            !state_.compare_exchange_strong(state, kSleeping, std::memory_order_acquire))
            continue; // woken meanwhile
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec span{static_cast<time_t>(ns / 1'000'000'000),
                            static_cast<long>(ns % 1'000'000'000)};
        // Returns at once unless the word still says asleep; a wake-up, a signal or the
        // time running out all lead back to the look above.
        FutexWait(state_, kSleeping, span);
    }
}

} // namespace mvr::rpc::detail
