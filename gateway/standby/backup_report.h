#pragma once
// Where the replication link reports. The gateway's module object implements it (error and
// warning events that also reach the administrators, trace-only reports, debug lines);
// tests record what is reported.
#include "platform/base/hresult.h"

#include <string_view>

namespace mvr4::server::backup {

class BackupReport {
public:
    virtual ~BackupReport() = default;
    // An error event (and a notice to the administrators).
    virtual void Error(HRESULT code, std::string_view text) = 0;
    // A warning event.
    virtual void Warning(HRESULT code, std::string_view text) = 0;
    // A report whose weight follows its code: negative an error, positive a warning, 0 a
    // trace line only.
    virtual void ReportMessage(HRESULT code, std::string_view text) = 0;
    // A debug line of the trace log.
    virtual void Debug(std::string_view text) = 0;
    // An error event that anyone who reaches the link's port can provoke: the owner may
    // let only a few of them through.
    virtual void Refusal(HRESULT code, std::string_view text) { Error(code, text); }
};

// The Win32 code the gateway reports for a call made in the wrong mode.
inline constexpr HRESULT kWrongModeWarning = 1352;

} // namespace mvr4::server::backup
