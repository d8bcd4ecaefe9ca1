#pragma once
// Administrator alerts: the stand-in for NetAlertRaiseEx. An alert goes to syslog at
// authpriv.alert (identifier = the service name) and, when MVR_EVENT_LOG names a file, is
// also appended there as an event-log line of type ALERT (platform/eventlog/eventlog.h)
// whose id is the alert's error code and whose text is the alert's non-empty strings.
#include "platform/base/types.h"

#include <string_view>

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr DWORD ALERT_ADMIN_EVENT_ERRCODE = 3299; // the code the system raises with

// The variable part of an "ADMIN" alert: this header, then `numstrings` NUL-terminated
// UTF-16 strings.
struct ADMIN_OTHER_INFO {
    DWORD alrtad_errcode;
    DWORD alrtad_numstrings;
};

// alert_type "ADMIN" (others are refused with ERROR_NOT_SUPPORTED); info/size: the
// variable part as above (a malformed one gives ERROR_INVALID_PARAMETER);
// service: the name of the raising service.
NET_API_STATUS NetAlertRaiseEx(LPCWSTR alert_type, const void* info, DWORD size, LPCWSTR service);

namespace mvr::security {

// Raises an administrator alert with one text.
void RaiseAdminAlert(std::u16string_view service, std::u16string_view text,
                     DWORD code = ALERT_ADMIN_EVENT_ERRCODE);

} // namespace mvr::security
