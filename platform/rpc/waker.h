#pragma once
// One thread's wake-up, for the hand-offs every remote call makes (a call to its worker,
// an answer to its caller). A condition variable costs a second system call each time:
// the woken thread takes its mutex back marked contended, and letting go of it wakes no
// one. This wakes with one call, and with none when the waiter has not gone to sleep yet.
// Its state is the waiter's business: a wake-up is a hint to look again, and the waiter
// looks under its own lock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace mvr::rpc::detail {

class Waker {
public:
    // By the waiter, before it lets others see that it waits.
    void Arm() { state_.store(kArmed, std::memory_order_relaxed); }
    // From any thread.
    void Wake();
    // False when `deadline` passed first. It may return early; the caller looks again.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

private:
    static constexpr std::uint32_t kArmed = 0;
    static constexpr std::uint32_t kWoken = 1;
    static constexpr std::uint32_t kSleeping = 2;
    std::atomic<std::uint32_t> state_{kArmed};
};

} // namespace mvr::rpc::detail
