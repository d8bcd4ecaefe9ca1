#pragma once
// The refusals anyone who reaches the gateway can provoke without being admitted (an
// unencrypted call, a call of an object from before a restart, a security alert, a
// stranger at the standby port) are reported a few times a minute per text, for the whole
// process, so that repeating them cannot flood the event log or the administrators.
// A text that holds what the caller chose (his address, his account) goes under its kind,
// so that varying it fills only that kind's table and never silences another kind.
#include "platform/eventlog/report_throttle.h"

#include <string_view>

namespace mvr4::server {

mvr::eventlog::ReportThrottle& CallerRefusals();

inline constexpr std::string_view kSecurityAlerts = "security alert";
inline constexpr std::string_view kStandbyStrangers = "standby port stranger";

} // namespace mvr4::server
