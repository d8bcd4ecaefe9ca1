/*
 * Reads a connection's limits from the registry and bounds them. Each value named in
 * kPrivateLimits is read only when present and passed through Limited, which applies the entry's
 * range or its meaning for zero. ConnectTimeoutFrom bounds an administrator's connect time-out
 * separately.
 */
#include "gateway/session/connection_limits.h"

#include <algorithm>
#include <array>

namespace mvr4::server {

namespace {

// One value of the private key: its name, the ConnectionLimits member it sets, and how a value
// read for it is bounded.
struct PrivateLimit {
    const char16_t* name;
    std::uint32_t ConnectionLimits::*field;
    std::uint32_t lowest; // a smaller value becomes this
    std::uint32_t highest;
    std::uint32_t if_zero; // what 0 stands for; kClamp: 0 is clamped like any value
};

constexpr std::uint32_t kNoCeiling = 0xFFFFFFFF;
// kNoCeiling and kClamp share one value but are read from different fields: as highest it sets no
// upper bound, as if_zero it sends 0 through the clamp.
constexpr std::uint32_t kClamp = 0xFFFFFFFF;

std::uint32_t Limited(const PrivateLimit& limit, std::uint32_t value) {
    // Example: SendTimeout 0 becomes 200, while MaxOutstandingMessages 0 clamps to 1 and 15 to 9;
    // MaxRecoveryTimeout 10000 becomes 30000.
    if (value == 0 && limit.if_zero != kClamp) {
        return limit.if_zero;
    }
    return std::clamp(value, limit.lowest, limit.highest);
}

constexpr std::array kPrivateLimits{
    PrivateLimit{u"MaxRecoveryTimeout", &ConnectionLimits::max_recovery_timeout, 30000, kNoCeiling,
                 kClamp},
    PrivateLimit{u"MaxOutstandingMessages", &ConnectionLimits::max_outstanding, 1, 9, kClamp},
    PrivateLimit{u"MaxRejectMessages", &ConnectionLimits::max_rejects, 0, kNoCeiling, kClamp},
    PrivateLimit{u"AutoConnectTimeout", &ConnectionLimits::auto_connect_timeout, 30000, kNoCeiling,
                 kClamp},
    PrivateLimit{u"RateValveValue", &ConnectionLimits::rate_value, 0, kNoCeiling, kClamp},
    PrivateLimit{u"RateValveTimeBasis", &ConnectionLimits::rate_basis, 0, kNoCeiling, kClamp},
    PrivateLimit{u"SendTimeout", &ConnectionLimits::send_timeout, 1, kNoCeiling, 200},
};

} // namespace

ConnectionLimits ReadConnectionLimits(HKEY section, HKEY private_key) {
    ConnectionLimits limits;
    DWORD value = 0;
    // Any non-zero DWORD counts as true; a failed query leaves the default.
    if (mvr::registry::QueryDWORDValue(section, u"Active", value) == ERROR_SUCCESS) {
        limits.active = value != 0;
    }
    if (mvr::registry::QueryDWORDValue(private_key, u"AutoConnect", value) == ERROR_SUCCESS) {
        limits.auto_connect = value != 0;
    }
    for (const PrivateLimit& limit : kPrivateLimits) {
        if (mvr::registry::QueryDWORDValue(private_key, limit.name, value) == ERROR_SUCCESS) {
            limits.*limit.field = Limited(limit, value);
        }
    }
    return limits;
}

std::uint32_t ConnectTimeoutFrom(long requested_ms) {
    if (requested_ms == -1 || requested_ms == 0) {
        return kDefaultConnectTimeout;
    }
    // Negative values other than -1 also land here: -5 and 500 both give 1000, while 200000 gives
    // 120000 below.
    if (requested_ms < static_cast<long>(kShortestConnectTimeout)) {
        return kShortestConnectTimeout;
    }
    return static_cast<std::uint32_t>(
        std::min<long>(requested_ms, static_cast<long>(kLongestConnectTimeout)));
}

} // namespace mvr4::server
