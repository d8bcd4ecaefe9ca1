/*
 * Lock-free updates of the flow-control counters: each method reads, tests and retries with
 * compare_exchange_weak, which reloads the current value into the local on failure, so the limit
 * test always applies to the value actually replaced.
 */
#include "gateway/session/flow_control.h"

namespace mvr4::server {

bool OutstandingOrders::TryTake(std::uint32_t limit) {
    std::uint32_t count = count_.load();
    do {
        if (count >= limit) {
            return false;
        }
    } while (!count_.compare_exchange_weak(count, count + 1));
    return true;
}

std::optional<std::uint32_t> OutstandingOrders::Release() {
    std::uint32_t count = count_.load();
    do {
        if (count == 0) {
            return std::nullopt;
        }
    } while (!count_.compare_exchange_weak(count, count - 1));
    return count - 1;
}

// Example with basis 1000 and value 3: t=0 opens the window, t=10 and t=20 count 1 and 2 and pass,
// t=30 counts 3 and is refused, t=1000 opens a new window. Unsigned now - start stays right across
// a wrap of the clock.
bool RateValve::CheckAndSet(std::uint32_t now, std::uint32_t basis, std::uint32_t value) {
    if (basis == 0 || value == 0) {
        return true;
    }
    std::uint64_t state = state_.load();
    for (;;) {
        const auto start = static_cast<std::uint32_t>(state >> 32);
        const auto counted = static_cast<std::uint32_t>(state);
        std::uint64_t next = 0;
        bool pass = true;
        if (state != kNoWindow && now - start < basis) {
            // A refused order stays counted; the count stops short of wrapping.
            const std::uint32_t count = counted == 0xFFFFFFFEu ? counted : counted + 1;
            next = (std::uint64_t{start} << 32) | count;
            pass = count < value;
        } else {
            next = std::uint64_t{now} << 32; // opens a window; the opener is not counted
        }
        if (state_.compare_exchange_weak(state, next)) {
            return pass;
        }
    }
}

} // namespace mvr4::server
