#include "components/trader-gateway/session_timing.h"

namespace mvr::trader {
namespace {

constexpr std::uint64_t kDefault = 60 * kTicksPerSecond;
constexpr std::uint64_t kMarginFrom = 30 * kTicksPerSecond;
constexpr std::uint64_t kLowest = 20 * kTicksPerSecond;
constexpr std::uint64_t kHighest = 120 * kTicksPerSecond;
// Larger values than this many seconds are all clamped alike; capping first keeps the
// multiplication far from overflowing.
constexpr std::uint64_t kSecondsCap = 1'000'000;

} // namespace

HeartbeatPlan PlanHeartbeat(std::optional<std::uint64_t> client_seconds, std::uint32_t timeout_ms) {
    // The trader keeps a longer interval than it announces, so a client that heartbeats
    // on time is never taken for silent.
    const std::uint64_t margin = (timeout_ms < 5000 ? 2000 : 5000) * kTicksPerMs;
    std::uint64_t interval = kDefault;
    if (client_seconds)
        interval =
            (*client_seconds < kSecondsCap ? *client_seconds : kSecondsCap) * kTicksPerSecond;
    if (interval > kMarginFrom)
        interval -= margin;
    if (interval < kLowest)
        interval = kLowest;
    else if (interval > kHighest)
        interval = kDefault;
    return {static_cast<std::uint32_t>(interval / kTicksPerSecond), interval + margin};
}

} // namespace mvr::trader
