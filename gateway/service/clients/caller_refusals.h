#pragma once
// The refusals anyone who reaches the gateway can provoke without being admitted (an
// unencrypted call, a call of an object from before a restart, a security alert, a
// stranger at the standby port) are reported a few times a minute per text, for the whole
// process, so that repeating them cannot flood the event log or the administrators.
#include "platform/eventlog/report_throttle.h"

namespace mvr4::server {

mvr::eventlog::ReportThrottle& CallerRefusals();

} // namespace mvr4::server
