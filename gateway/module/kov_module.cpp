/*
 * Implements the module's reporting. Each text becomes an event-log entry through the registered
 * source, guarded by source_mutex_, and a debug line in the process logger. Error and Warning
 * build the prefixed text with ComposeReport, log it, and then pass a BSTR copy to NotifyError
 * unless notifications are suppressed; LogEvent and LogEventText never notify. Until Initialize
 * has opened the source, or when opening it fails, only the trace log gets the entries.
 */
#include "gateway/module/kov_module.h"

#include "gateway/module/report_text.h"
#include "platform/debug/output.h"
#include "quillion/log/factory.h"

#include <utility>

namespace mvr4 {

// Any id other than the first three, KOV_EVENT_ERROR and unknown ids alike, is written as an
// error.
WORD EventTypeOf(DWORD event_id) {
    switch (event_id) {
    case KOV_EVENT_SUCCESS:
        return EVENTLOG_SUCCESS;
    case KOV_EVENT_INFORMATION:
        return EVENTLOG_INFORMATION_TYPE;
    case KOV_EVENT_WARNING:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_ERROR_TYPE;
    }
}

CKOVModule::CKOVModule(std::u16string source_name) : source_name_(std::move(source_name)) {}

CKOVModule::~CKOVModule() {
    if (event_source_)
        DeregisterEventSource(event_source_);
}

HRESULT CKOVModule::Initialize() {
    mvr::debug::Output(u"CKOVModule::Initialize(Before RegisterEventSource())");
    {
        std::lock_guard lock(source_mutex_);
        // Calling Initialize again closes the earlier handle first; the lock keeps WriteEntry from
        // using a handle while it is being replaced.
        if (event_source_)
            DeregisterEventSource(event_source_);
        // An empty server name passes nullptr, meaning the local machine; a failed registration
        // leaves event_source_ null, and WriteEntry then skips the event log.
        event_source_ = RegisterEventSourceW(server_name_.empty() ? nullptr : server_name_.c_str(),
                                             source_name_.c_str());
    }
    mvr::debug::Output(
        u"CKOVModule::Initialize(Before GetLogger().SetSeverityLevel(Severity::Debug))");
    quillion::GetLogger()->SetSeverityLevel(1);
    mvr::debug::Output(u"CKOVModule::Initialize(End)");
    return S_OK;
}

HRESULT CKOVModule::NotifyError(HRESULT hr, BSTR text) {
    std::shared_ptr<const Notifier> notifier;
    {
        std::lock_guard lock(notifier_mutex_);
        // The shared_ptr is copied under the lock and the hook is called outside it, so a slow
        // hook blocks nobody and a hook replaced mid-call stays alive until it returns.
        notifier = notifier_;
    }
    // With no hook, or an empty std::function, the result is S_OK.
    return notifier && *notifier ? (*notifier)(hr, text) : S_OK;
}

void CKOVModule::SetNotifier(Notifier notifier) {
    // Allocated before locking, so the lock covers only the pointer swap.
    auto shared = std::make_shared<const Notifier>(std::move(notifier));
    std::lock_guard lock(notifier_mutex_);
    notifier_ = std::move(shared);
}

void CKOVModule::ReportText(HRESULT hr, Kind kind, std::u16string_view message) {
    const std::u16string text =
        mvr::kov::ComposeReport(mvr::kov::CurrentThreadId(), quillion::CurrentLocalTime(), message);
    // The entry is written whether or not notifications are suppressed; suppression only skips the
    // notice.
    kind == Kind::error ? LogError(text) : LogWarning(text);
    if (!NotificationsSuppressed()) {
        // The copy lives until NotifyError returns, so the hook's BSTR stays valid for the whole
        // call.
        const mvr::Bstr copy(text);
        NotifyError(hr, copy.Get());
    }
}

HRESULT CKOVModule::ReportMessage(HRESULT hr, BSTR text) {
    try {
        const std::u16string_view view = mvr::BstrView(text);
        // Routing goes by sign: S_OK gives a debug line only; a positive code such as S_FALSE (1)
        // gives a warning; a negative code such as E_FAIL gives an error entry and the notice.
        if (hr == S_OK) {
            WriteDebugLine(view);
            return S_OK;
        }
        if (hr > 0) {
            LogWarning(view);
            return S_OK;
        }
        LogError(view);
        if (NotificationsSuppressed())
            return S_OK;
        const mvr::Bstr copy(view);
        return NotifyError(hr, copy.Get());
    } catch (...) {
        LogError(u"CKOVModule::ReportMessage(Exception)");
        return S_OK;
    }
}

void CKOVModule::LogEventText(DWORD event_id, std::u16string_view message) {
    const std::u16string text =
        mvr::kov::ComposeReport(mvr::kov::CurrentThreadId(), quillion::CurrentLocalTime(), message);
    // An unknown id is written with the error type but keeps its own id.
    WriteEntry(EventTypeOf(event_id), event_id, text);
    WriteDebugLine(text);
}

void CKOVModule::LogError(std::u16string_view text) {
    WriteEntry(EVENTLOG_ERROR_TYPE, KOV_EVENT_ERROR, text);
    WriteDebugLine(text);
}

void CKOVModule::LogError(const SID& user, std::u16string_view text) {
    WriteEntry(EVENTLOG_ERROR_TYPE, KOV_EVENT_ERROR, text, &user);
    WriteDebugLine(text);
}

void CKOVModule::LogWarning(std::u16string_view text) {
    WriteEntry(EVENTLOG_WARNING_TYPE, KOV_EVENT_WARNING, text);
    WriteDebugLine(text);
}

void CKOVModule::WriteEntry(WORD type, DWORD event_id, std::u16string_view text, const SID* user) {
    std::lock_guard lock(source_mutex_);
    if (!event_source_)
        return; // before Initialize, or the source could not be opened: trace log only
    // The copy gives ReportEventW a null-terminated string, which a string_view does not promise.
    const std::u16string owned(text);
    LPCWSTR strings[] = {owned.c_str()};
    SID copy = user ? *user : SID{};
    // One insertion string and no raw data; a user SID is attached only when one was given.
    ReportEventW(event_source_, type, 0, event_id, user ? &copy : nullptr, 1, 0, strings, nullptr);
}

void CKOVModule::WriteDebugLine(std::u16string_view text) {
    // The text goes in as a %s argument, so percent signs in client text are not read as format
    // directives.
    quillion::GetLogger()->debug(u"%s", text);
}

} // namespace mvr4
