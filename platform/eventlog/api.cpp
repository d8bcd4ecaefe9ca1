// RegisterEventSourceW, DeregisterEventSource, ReportEventW and the source's registry keys.
#include "platform/eventlog/eventlog.h"

#include "platform/debug/lasterror.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <mutex>
#include <strings.h>
#include <syslog.h>
#include <unordered_map>

namespace mvr::eventlog {
namespace {

// Open sources by handle value. Handles are numbers, never addresses, so a stale or made-up
// handle is recognised instead of followed.
class SourceTable {
public:
    // Each call takes a fresh, higher id from the counter under the lock, so two threads never get
    // the same handle and a handle closed earlier is not handed to a new source.
    HANDLE Open(std::string name) {
        const std::lock_guard lock(mutex_);
        const std::uintptr_t id = next_++;
        names_.emplace(id, std::move(name));
        return reinterpret_cast<HANDLE>(id);
    }
    bool Close(HANDLE handle) {
        const std::lock_guard lock(mutex_);
        // erase reports how many entries went, so closing the same handle twice gives false the
        // second time, which DeregisterEventSource turns into ERROR_INVALID_HANDLE.
        return names_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
    }
    std::optional<std::string> Name(HANDLE handle) const {
        const std::lock_guard lock(mutex_);
        const auto it = names_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == names_.end())
            return std::nullopt;
        // Returns the name by value, so the caller keeps it even when another thread closes the
        // handle right after.
        return it->second;
    }

private:
    mutable std::mutex mutex_;
    // Starts above zero, so no handle equals nullptr, the value RegisterEventSourceW returns on
    // failure.
    std::uintptr_t next_ = 0x4E00;
    std::unordered_map<std::uintptr_t, std::string> names_;
};

// Function-local static: built once on first use, with thread-safe initialisation, and shared by
// every handle call.
SourceTable& Sources() {
    static SourceTable table;
    return table;
}

// ReportEventW rejects types TypeName does not know before this is called, so the default branch
// only sees INFORMATION and AUDIT_SUCCESS, both logged as LOG_INFO.
int LevelOf(WORD type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
        return LOG_WARNING;
    case EVENTLOG_SUCCESS:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

// Leading backslashes are stripped so "\\\\host" and "host" compare alike; the rest is compared
// without regard to case. For example, "\\\\." is reduced to "." and counts as this machine.
bool IsThisMachine(std::u16string_view server) {
    while (!server.empty() && server.front() == u'\\')
        server.remove_prefix(1);
    if (server.empty() || server == u".")
        return true;
    const std::string name = text::ToUtf8(server);
    return strcasecmp(name.c_str(), MachineName().c_str()) == 0 ||
           strcasecmp(name.c_str(), "localhost") == 0;
}

// The trailing backslash lets SourceKeyPath append the source name directly.
constexpr std::u16string_view kSourcesKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

} // namespace

std::u16string SourceKeyPath(std::u16string_view source) {
    return std::u16string(kSourcesKey) + std::u16string(source);
}

LONG RegisterSourceKeys(std::u16string_view source, std::u16string_view message_file,
                        DWORD types_supported) {
    // An empty source is refused because the path would then be the Application key itself.
    if (source.empty())
        return ERROR_INVALID_PARAMETER;
    const std::u16string path = SourceKeyPath(source);
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    const std::u16string file(message_file);
    // The size is in bytes and includes the terminating null: "app.dll" gives (7 + 1) * 2 = 16.
    status = RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(char16_t)));
    // TypesSupported is written only when EventMessageFile succeeded; the key is closed either
    // way, and the first failure is returned.
    if (status == ERROR_SUCCESS)
        status =
            RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&types_supported), sizeof types_supported);
    RegCloseKey(key);
    return status;
}

LONG UnregisterSourceKeys(std::u16string_view source) {
    if (source.empty())
        return ERROR_INVALID_PARAMETER;
    const LONG status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, SourceKeyPath(source).c_str());
    // A missing key counts as success, so unregistering twice is not an error.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace mvr::eventlog

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    if (source == nullptr || *source == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null server means this machine; any other value must pass IsThisMachine.
    if (server != nullptr && !mvr::eventlog::IsThisMachine(server)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // The name is converted to UTF-8 once, here; ReportEventW copies it into every entry of this
    // handle.
    return mvr::eventlog::Sources().Open(mvr::text::ToUtf8(source));
}

BOOL DeregisterEventSource(HANDLE source) {
    if (!mvr::eventlog::Sources().Close(source)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The handle is checked before the type and strings, so a bad handle gives ERROR_INVALID_HANDLE
// even when the other arguments are bad too.
BOOL ReportEventW(HANDLE source, WORD type, WORD /*category*/, DWORD event_id, PSID user,
                  WORD num_strings, DWORD /*data_size*/, LPCWSTR* strings, void* /*raw_data*/) {
    using namespace mvr::eventlog;
    const auto name = Sources().Name(source);
    if (!name) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const char* type_name = TypeName(type);
    if (type_name == nullptr || (num_strings > 0 && strings == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Entry entry;
    entry.source = *name;
    entry.type = type_name;
    entry.event_id = event_id;
    // The user field is filled only for a SID that IsValidSid accepts; otherwise it stays empty
    // and is written as "-".
    if (IsValidSid(user))
        entry.user = mvr::text::ToUtf8(user->account) + "[" + mvr::text::ToUtf8(user->domain) + "]";
    // A null string adds nothing, but its separator stays: {"a", null, "b"} gives "a |  | b".
    for (WORD i = 0; i < num_strings; ++i) {
        if (i > 0)
            entry.text += " | ";
        if (strings[i] != nullptr)
            entry.text += mvr::text::ToUtf8(strings[i]);
    }
    // Write's Win32 error becomes the last error; the facility is always LOG_DAEMON.
    const DWORD status = Write(entry, LOG_DAEMON | LevelOf(type));
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}
