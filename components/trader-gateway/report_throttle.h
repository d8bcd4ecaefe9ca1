#pragma once
// A report that may repeat for every message (a full log) is let through at most once per
// interval; the ones held back meanwhile are counted, so the next report can say how many.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace mvr::trader {

class ReportThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReportThrottle(Clock::duration interval) : interval_(interval) {}

    // When a report is due now: the number held back since the last one. Otherwise nullopt,
    // and this one is counted as held back.
    std::optional<std::uint64_t> Due(Clock::time_point now = Clock::now()) {
        const std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < interval_) {
            ++held_back_;
            return std::nullopt;
        }
        last_ = now;
        const std::uint64_t held = held_back_;
        held_back_ = 0;
        return held;
    }

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

} // namespace mvr::trader
