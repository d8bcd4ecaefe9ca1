#pragma once
// The gateway's configuration under HKLM\Software\ZARIX\KOV_Service. Two reads:
//   - once per process, before the command line is looked at: the data log's directory
//     and size and the trace logging (ProcessSettings);
//   - at every start and restart: the sections that must exist, which connections are
//     active, the standby mode and the serial queue (StartSettings).
// Values out of range are clamped or replaced as the tables below say, never refused.
#include "gateway/service/clients/service_key.h"
#include "gateway/standby/kov_backup.h"
#include "platform/base/hresult.h"
#include "platform/registry/registry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr4::server {

// The key is opened with read, set-value and create-subkey access.
inline constexpr REGSAM kServiceKeyAccess = 0x2001F;
inline constexpr DWORD kMaxLogDirectoryChars = 255;

// A value clamped into [low, high], with `missing` when absent or of another type.
struct DwordRule {
    const char16_t* name;
    DWORD missing;
    DWORD low;
    DWORD high;
};
inline constexpr DwordRule kDataLogSizeRule{u"DataLogSize", 100, 100, 500};
inline constexpr DwordRule kTraceSeverityRule{u"TraceSeverityLevel", 3, 1, 4};
DWORD ClampedDword(HKEY key, const DwordRule& rule);

enum class TraceLogChoice { debugger_output, none, memory_map };

struct ProcessSettings {
    std::string log_directory; // ends with '/' unless empty
    DWORD data_log_mib = kDataLogSizeRule.missing;
    TraceLogChoice trace_log = TraceLogChoice::debugger_output;
    std::string trace_log_path; // memory_map only
    DWORD trace_level = kTraceSeverityRule.missing;
};

// A failure of the once-per-process read: the code and the report text. The process
// ends with exit code 1 on either.
struct SettingsError {
    HRESULT hr;
    std::u16string text;
};

// Opens the service key; on failure the error as an HRESULT.
HRESULT OpenServiceKey(mvr::registry::UniqueKey& key);
// Reads LogDirectory (REG_SZ or REG_EXPAND_SZ, unexpanded, at most 255 characters),
// DataLogSize, TraceLogMemoryFlag, TraceLogFilePath and TraceSeverityLevel.
std::optional<SettingsError> ReadProcessSettings(HKEY service_key, ProcessSettings& settings);

// The connection sections by connection id, and the name of the standby's key.
inline constexpr std::array<std::u16string_view, 3> kSectionNames = {u"CTCI", u"VORN", u"TPZ"};
inline constexpr std::u16string_view kPrivateKeyName = u"private";

using backup::BackupMode;

struct StartSettings {
    std::array<bool, 4> active{false, false, false, true}; // id 3 is never built
    BackupMode mode = BackupMode::none;
    bool serial = false;
};

// One report the start makes while reading; `fatal` ends the start with `hr`.
struct StartReport {
    HRESULT hr;
    std::u16string text;
    bool fatal;
};

// Checks `private` and the three sections, reads Active, BackupServerMode and Serial.
// Reports are collected in order; the first fatal one ends the read.
std::vector<StartReport> ReadStartSettings(HKEY service_key, StartSettings& settings);

} // namespace mvr4::server
