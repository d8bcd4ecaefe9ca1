#pragma once
// The heartbeat interval a Logon answer announces and the one the trader keeps, from the
// client's HeartBtInt. Pure, so the whole table is tested directly.
#include <cstdint>
#include <optional>

namespace mvr::trader {

inline constexpr std::uint64_t kTicksPerMs = 10'000;
inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;

struct HeartbeatPlan {
    std::uint32_t announced_seconds = 0; // HeartBtInt of the Logon answer
    std::uint64_t kept_ticks = 0;        // 100 ns units; the announced interval plus a margin
};

// `client_seconds` is the client's HeartBtInt (nullopt when absent); `timeout_ms` the
// trader's Timeout. Computed in 64 bits, so no HeartBtInt overflows.
HeartbeatPlan PlanHeartbeat(std::optional<std::uint64_t> client_seconds, std::uint32_t timeout_ms);

} // namespace mvr::trader
