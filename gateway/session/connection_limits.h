#pragma once
// The limits a connection reads from its registry section and the section's "private"
// key when it initialises, with their defaults and the ranges they are held to; and the
// range of the connect time-out an administrator asks for.
#include "platform/registry/registry.h"

#include <cstdint>

namespace mvr4::server {

struct ConnectionLimits {
    bool active = true;
    std::uint32_t max_recovery_timeout = 60000; // ms
    std::uint32_t max_outstanding = 1;          // 1-9
    std::uint32_t max_rejects = 0;              // 0: no limit
    bool auto_connect = false;
    std::uint32_t auto_connect_timeout = 30000; // ms between attempts
    std::uint32_t rate_value = 0;               // 0: no rate valve
    std::uint32_t rate_basis = 0;               // ms; 0: no rate valve
    std::uint32_t send_timeout = 200;           // ms, never 0
};

inline constexpr std::uint32_t kDefaultConnectTimeout = 30000;
inline constexpr std::uint32_t kShortestConnectTimeout = 1000;
inline constexpr std::uint32_t kLongestConnectTimeout = 120000;

// `Active` from the section, the rest from its private key; absent values keep their
// defaults and every value is brought into its range.
ConnectionLimits ReadConnectionLimits(HKEY section, HKEY private_key);

// The time-out handed to the transport for an administrator's connect: -1 and 0 (none
// given) take the default; others are held between 1 s and 120 s, so a typing slip can
// neither make every attempt fail at once nor hold the worker for hours.
std::uint32_t ConnectTimeoutFrom(long requested_ms);

} // namespace mvr4::server
