#pragma once
// The event source of a config-and-log component: registered under the log signature
// with this module as its message file, and the one message every entry uses.
#include "interfaces/severity.h"
#include "platform/eventlog/eventlog.h"

#include <optional>
#include <string_view>

namespace mvr::configlog {

// The single message of the components' table: "%1\r\n".
inline constexpr DWORD kReportEventId = 0xE0000000;

// Writes the source's registry keys (EventMessageFile = this component's library,
// TypesSupported 7) and registers the source. S_OK and the handle, or
// HRESULT_FROM_WIN32 of the failing step's error.
HRESULT RegisterSource(std::u16string_view signature, HANDLE* source);

// The entry type of a report, or none: warnings and errors always, traces only when
// `traces` is set; severities outside the enumeration give none.
std::optional<WORD> EntryType(Severity severity, bool traces);

// Writes one entry carrying `line` as its only string; false when it could not be written.
bool WriteEntry(HANDLE source, WORD type, const std::u16string& line);

} // namespace mvr::configlog
