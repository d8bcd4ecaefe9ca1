/*
 * Reads the gateway's registry values into ProcessSettings and StartSettings and turns most
 * problems into reports rather than refusals. Subkeys open through OpenSubkey, text through
 * ReadString and numbers through QueryDWORDValue, with ClampedDword applying a DwordRule's default
 * and range. ReadProcessSettings fails only when LogDirectory cannot be read; ReadStartSettings
 * returns its reports in order and stops at the first fatal one.
 */
#include "gateway/service/service_config.h"

#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr4::server {
namespace {

// A TraceLogMemoryFlag equal to this value turns trace logging off; any other value that reads
// selects the memory-map logger.
constexpr DWORD kNullTraceFlag = 1000;

HRESULT FromWin32(LONG error) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT OpenSubkey(HKEY parent, std::u16string_view name, mvr::registry::UniqueKey& key) {
    // The view is copied into a string so the registry call gets a null-terminated name. On
    // failure `key` is left as it was.
    const std::u16string owned(name);
    HKEY opened = nullptr;
    const LONG error = RegOpenKeyExW(parent, owned.c_str(), 0, kServiceKeyAccess, &opened);
    if (error != ERROR_SUCCESS)
        return FromWin32(error);
    key.reset(opened);
    return S_OK;
}

// A string value of at most `max_chars` characters; the registry's error otherwise.
LONG ReadString(HKEY key, const char16_t* name, DWORD max_chars, std::u16string& value) {
    // One extra unit for the terminator; `chars` goes in as the buffer's capacity and comes back
    // as a count the code treats as including the terminator, hence chars - 1 on resize.
    std::u16string buffer(max_chars + 1, u'\0');
    ULONG chars = max_chars + 1;
    const LONG error = mvr::registry::QueryStringValue(key, name, buffer.data(), &chars);
    if (error != ERROR_SUCCESS)
        return error;
    buffer.resize(chars > 0 ? chars - 1 : 0);
    value = std::move(buffer);
    return ERROR_SUCCESS;
}

// The low byte of each unit up to the first whose low byte is 0, as the trace library
// takes its path.
std::string NarrowPath(std::u16string_view wide) {
    std::string out;
    for (const char16_t unit : wide) {
        const auto low = static_cast<char>(unit & 0xFF);
        if (low == 0)
            break;
        out.push_back(low);
    }
    return out;
}

std::string DirectoryWithSeparator(std::u16string_view wide) {
    std::string directory = mvr::text::ToUtf8(wide);
    if (!directory.empty() && directory.back() != '/' && directory.back() != '\\')
        directory.push_back('/');
    return directory;
}

void ReadActive(HKEY section, std::size_t id, StartSettings& settings,
                std::vector<StartReport>& reports) {
    DWORD active = 0;
    const LONG error = mvr::registry::QueryDWORDValue(section, u"Active", active);
    if (error == ERROR_SUCCESS) {
        settings.active[id] = active != 0;
        return;
    }
    // A missing value, like one of another type, leaves the connection inactive, and no report
    // made here is fatal.
    settings.active[id] = false;
    // Only a value of another type is worth a word: a text "0" must not switch it on.
    if (error != ERROR_FILE_NOT_FOUND)
        reports.push_back({FromWin32(error),
                           mvr::text::FormatW(u"KOV_ServiceModule::Initialize(): Illegal <Active> "
                                              u"in \"%s\" section <0x%x>; taken as 0",
                                              kSectionNames[id], FromWin32(error)),
                           false});
}

void ReadMode(HKEY key, StartSettings& settings, std::vector<StartReport>& reports) {
    DWORD mode = 0;
    const LONG error = mvr::registry::QueryDWORDValue(key, u"BackupServerMode", mode);
    settings.mode = BackupMode::none;
    if (error == ERROR_SUCCESS && mode <= static_cast<DWORD>(BackupMode::standby)) {
        settings.mode = static_cast<BackupMode>(mode);
        return;
    }
    // A number above standby's value reads successfully, so its report carries S_OK; a read
    // failure carries the registry error. Either way the mode stays none.
    const HRESULT code = error == ERROR_SUCCESS ? S_OK : FromWin32(error);
    reports.push_back(
        {code, u"KOV_ServiceModule::Initialize(): Illegal or Missing <BackupServerMode>", false});
}

} // namespace

DWORD ClampedDword(HKEY key, const DwordRule& rule) {
    DWORD value = 0;
    // With kDataLogSizeRule: absent gives 100, 50 gives 100, 300 stays 300 and 800 gives 500.
    if (mvr::registry::QueryDWORDValue(key, rule.name, value) != ERROR_SUCCESS)
        return rule.missing;
    return std::clamp(value, rule.low, rule.high);
}

HRESULT OpenServiceKey(mvr::registry::UniqueKey& key) {
    return OpenSubkey(HKEY_LOCAL_MACHINE, kServiceKeyPath, key);
}

std::optional<SettingsError> ReadProcessSettings(HKEY service_key, ProcessSettings& settings) {
    std::u16string directory;
    if (const LONG error =
            ReadString(service_key, u"LogDirectory", kMaxLogDirectoryChars, directory);
        error != ERROR_SUCCESS) {
        const HRESULT hr = FromWin32(error);
        return SettingsError{hr, mvr::text::FormatW(u"KOV_ServiceModule::Init(): Registry value "
                                                    u"<LogDirectory> missing error <0x%x>",
                                                    hr)};
    }
    settings.log_directory = DirectoryWithSeparator(directory);
    settings.data_log_mib = ClampedDword(service_key, kDataLogSizeRule);

    DWORD flag = 0;
    // Without TraceLogMemoryFlag the trace log stays at debugger output. TraceLogFilePath is read
    // only for the memory map, and if it cannot be read the path is left as it was.
    if (mvr::registry::QueryDWORDValue(service_key, u"TraceLogMemoryFlag", flag) == ERROR_SUCCESS) {
        settings.trace_log =
            flag == kNullTraceFlag ? TraceLogChoice::none : TraceLogChoice::memory_map;
        if (settings.trace_log == TraceLogChoice::memory_map) {
            std::u16string path;
            if (ReadString(service_key, u"TraceLogFilePath", 255, path) == ERROR_SUCCESS)
                settings.trace_log_path = NarrowPath(path);
        }
    }
    settings.trace_level = ClampedDword(service_key, kTraceSeverityRule);
    return std::nullopt;
}

std::vector<StartReport> ReadStartSettings(HKEY service_key, StartSettings& settings) {
    std::vector<StartReport> reports;
    mvr::registry::UniqueKey private_key;
    // The private key is only checked for existence and closes when the function returns.
    if (const HRESULT hr = OpenSubkey(service_key, kPrivateKeyName, private_key); FAILED(hr)) {
        reports.push_back({hr,
                           mvr::text::FormatW(u"KOV_ServiceModule::Initialize(): Registry Open "
                                              u"Error for Private section <0x%x>",
                                              hr),
                           true});
        return reports;
    }
    // Reset after the private check, so sections not reached before a fatal return stay inactive.
    settings.active = {false, false, false, true};
    for (std::size_t id = 0; id < kSectionNames.size(); ++id) {
        mvr::registry::UniqueKey section;
        // Sections open in kSectionNames order; the first that cannot be opened ends the read, so
        // later sections keep Active false and BackupServerMode and Serial are not read.
        if (const HRESULT hr = OpenSubkey(service_key, kSectionNames[id], section); FAILED(hr)) {
            reports.push_back({hr,
                               mvr::text::FormatW(u"KOV_ServiceModule::Initialize(): Registry Open "
                                                  u"Error for \"%s\" section <0x%x>",
                                                  kSectionNames[id], hr),
                               true});
            return reports;
        }
        ReadActive(section.get(), id, settings, reports);
    }
    ReadMode(service_key, settings, reports);
    DWORD serial = 0;
    // Serial is on only when the value reads and is nonzero.
    settings.serial =
        mvr::registry::QueryDWORDValue(service_key, u"Serial", serial) == ERROR_SUCCESS &&
        serial != 0;
    return reports;
}

} // namespace mvr4::server
