#pragma once
// CKOVModule: the one way a process of the gateway family reports. Errors, warnings and
// start or stop notices become event-log entries under the module's source and debug
// lines in the trace log, each prefixed with the thread id and the local time; errors,
// warnings and failing codes also go to the administrators' notice (NotifyError), which
// the owner installs as a hook or overrides, until the module is told to stop passing
// them on.
#include "platform/com/bstr.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/format.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr4 {

inline constexpr DWORD KOV_EVENT_SUCCESS = 0x20000000;
inline constexpr DWORD KOV_EVENT_INFORMATION = 0x20000001;
inline constexpr DWORD KOV_EVENT_WARNING = 0x20000002;
inline constexpr DWORD KOV_EVENT_ERROR = 0x20000003;

// The event type an id is written with; EVENTLOG_ERROR_TYPE for an id outside the four.
WORD EventTypeOf(DWORD event_id);

class CKOVModule {
public:
    // Receives (code, report text) for each error, warning and failing ReportMessage.
    using Notifier = std::function<HRESULT(HRESULT, BSTR)>;

    explicit CKOVModule(std::u16string source_name);
    virtual ~CKOVModule();
    CKOVModule(const CKOVModule&) = delete;
    CKOVModule& operator=(const CKOVModule&) = delete;

    // Opens the event source (anew) and lets debug lines through the process logger.
    virtual HRESULT Initialize();
    // The administrators' notice: the installed hook's result, or 0 without one.
    virtual HRESULT NotifyError(HRESULT hr, BSTR text);

    void SetNotifier(Notifier notifier);
    // From now on reports reach the event log and the trace log only, until a successful
    // start of the gateway lets them through again.
    void SuppressNotifications() { suppressed_.store(true, std::memory_order_release); }
    void ResumeNotifications() { suppressed_.store(false, std::memory_order_release); }
    bool NotificationsSuppressed() const { return suppressed_.load(std::memory_order_acquire); }

    const std::u16string& SourceName() const { return source_name_; }
    void SetSourceName(std::u16string name) { source_name_ = std::move(name); }

    // Error and warning entries with the prefix; both return hr.
    template <class... Args>
    HRESULT Error(HRESULT hr, mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        return Report(hr, Kind::error, [&] { return mvr::text::FormatW(fmt, args...); });
    }
    template <class... Args>
    HRESULT Warning(HRESULT hr, mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        return Report(hr, Kind::warning, [&] { return mvr::text::FormatW(fmt, args...); });
    }
    // An entry of one of the four ids with the prefix; never notifies.
    template <class... Args>
    void LogEvent(DWORD event_id, mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        try {
            LogEventText(event_id, mvr::text::FormatW(fmt, args...));
        } catch (...) {
            LogError(u"CKOVModule::LogEvent(Exception)");
        }
    }

    // A text as given, without prefix: 0 a debug line; below 0 an error entry and the
    // notice's result; above 0 a warning entry.
    HRESULT ReportMessage(HRESULT hr, BSTR text);

    void LogError(std::u16string_view text);
    // An error entry that names the account it is about (a refused caller).
    void LogError(const SID& user, std::u16string_view text);
    void LogWarning(std::u16string_view text);
    void LogEventText(DWORD event_id, std::u16string_view message);

private:
    enum class Kind { error, warning };
    template <class Compose> HRESULT Report(HRESULT hr, Kind kind, Compose compose) {
        try {
            ReportText(hr, kind, compose());
        } catch (...) {
            LogError(kind == Kind::error ? u"CMCTService::Error(Exception)"
                                         : u"CMCTService::Warning(Exception)");
        }
        return hr;
    }
    void ReportText(HRESULT hr, Kind kind, std::u16string_view message);
    void WriteEntry(WORD type, DWORD event_id, std::u16string_view text, const SID* user = nullptr);
    static void WriteDebugLine(std::u16string_view text);

    std::atomic<bool> suppressed_{false};
    std::u16string source_name_;
    std::u16string server_name_;
    std::mutex source_mutex_; // guards the handle against a concurrent Initialize
    HANDLE event_source_ = nullptr;
    std::mutex notifier_mutex_;
    std::shared_ptr<const Notifier> notifier_;
};

} // namespace mvr4
