#pragma once
// The event log. Entries go to syslog (facility daemon, identifier = the source name,
// priority from the type), or, when the environment variable MVR_EVENT_LOG names a file,
// are appended to that file instead, one line per entry (read at each call):
//
//   <time> <source> <TYPE> 0x<ID> <user> <text>
//
//   time    UTC, "2026-12-13T13:45:12.345Z"
//   source  the source name
//   TYPE    SUCCESS, ERROR, WARNING, INFORMATION, AUDIT_SUCCESS, AUDIT_FAILURE
//           (ALERT for administrator alerts, see platform/security/alert.h)
//   ID      the event id, 8 upper-case hex digits
//   user    "account[domain]" of the SID given with the entry, or "-"
//   text    the entry's strings joined by " | "
// Fields other than the text hold no blank. In every field, '\' is written "\\", CR "\r",
// LF "\n", TAB "\t", a blank in source or user "\x20" and other control characters
// "\xNN", so one line is always one entry; texts are UTF-8. syslog gets
// "<TYPE> 0x<ID> <user> <text>" with the same escapes.
// The file is created with mode 0600; each line is one append, so processes may share it.
// The file and the syslog socket stay open between entries (the file is opened again when
// the variable or the file at its path changes), so entries are written when the process
// has no descriptor left.
#include "platform/base/hresult.h"
#include "platform/security/sid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using HANDLE = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// server: null, empty or this machine's name (another machine fails with
// RPC_S_SERVER_UNAVAILABLE); source: not null (ERROR_INVALID_PARAMETER). A source that
// was never registered is accepted, as Windows does.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL DeregisterEventSource(HANDLE source);
// Writes one entry; category and raw data are not kept. FALSE with the last error
// ERROR_INVALID_HANDLE for a bad handle, ERROR_INVALID_PARAMETER for an unknown type or
// null strings with a count, a Win32 error number when the file cannot be written.
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, PSID user,
                  WORD num_strings, DWORD data_size, LPCWSTR* strings, void* raw_data);

namespace mvr::eventlog {

// The key below HKEY_LOCAL_MACHINE that registers a source.
std::u16string SourceKeyPath(std::u16string_view source);

// Creates SYSTEM\CurrentControlSet\Services\EventLog\Application\<source> with
// EventMessageFile (REG_EXPAND_SZ) and TypesSupported (REG_DWORD); ERROR_SUCCESS or the
// registry's Win32 error.
LONG RegisterSourceKeys(std::u16string_view source, std::u16string_view message_file,
                        DWORD types_supported = 7);
// Removes that key; ERROR_SUCCESS (also when it did not exist) or the Win32 error.
LONG UnregisterSourceKeys(std::u16string_view source);

// One entry, as written and as read back from the file.
struct Entry {
    std::string time;   // as written
    std::string source; // unescaped, UTF-8
    std::string type;   // "ERROR", ...
    DWORD event_id = 0;
    std::string user; // "account[domain]", empty for none
    std::string text; // unescaped, UTF-8
};

// The name of a type ("ERROR"), or nullptr for an unknown type.
const char* TypeName(WORD type);
// Builds a file line (without the line end) and parses one back.
std::string FormatLine(const Entry& entry);
std::optional<Entry> ParseLine(std::string_view line);
// Every entry of a file written in this format (lines that do not parse are skipped).
std::vector<Entry> ReadEntries(const std::string& path);

// Writes an entry to the sink in force (MVR_EVENT_LOG's file or syslog) with the given
// syslog priority (facility | level). An empty time field is filled in with now. Returns
// ERROR_SUCCESS or a Win32 error number.
DWORD Write(const Entry& entry, int syslog_priority);

// Opens the sinks in force now (MVR_EVENT_LOG's file, the syslog socket), so that the
// entries written later need no descriptor of their own.
void OpenSinks();

// The file named by MVR_EVENT_LOG, if any.
std::optional<std::string> FilePath();
// Appends the entry's line to a file (created mode 0600) in one write, through the
// descriptor kept for it.
DWORD AppendLine(const std::string& path, const Entry& entry);
// Sends one message to the local syslog daemon (/dev/log) under the identifier, without
// waiting; a missing daemon drops it. The entry form sends "<TYPE> 0x<ID> <user> <text>".
void SendSyslog(int priority, std::string_view ident, std::string_view message);
void SendSyslog(int priority, const Entry& entry);

// The escape rules above, for one field (blank_escaped for source and user).
std::string Escape(std::string_view text, bool blank_escaped);
std::string Unescape(std::string_view text);

// This machine's name (gethostname).
std::string MachineName();

} // namespace mvr::eventlog
