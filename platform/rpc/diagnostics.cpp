#include "platform/rpc/diagnostics.h"

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/report_throttle.h"
#include "platform/registry/immortal.h"
#include "platform/rpc/loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <syslog.h>

namespace mvr::rpc::detail {
namespace {

constexpr auto kLogInterval = std::chrono::seconds(10);
constexpr DWORD kFirstEventId = 0x00002001;

struct ListenReason {
    int error;
    HRESULT hr;
    const char* reason;
};
constexpr std::array kListenReasons{
    ListenReason{EADDRINUSE, HRESULT_FROM_WIN32(WSAEADDRINUSE), "address already in use"},
    ListenReason{EADDRNOTAVAIL, HRESULT_FROM_WIN32(WSAEADDRNOTAVAIL),
                 "address not available on this machine"},
    ListenReason{EACCES, E_ACCESSDENIED, "permission denied"},
    ListenReason{EPERM, E_ACCESSDENIED, "operation not permitted"},
    ListenReason{ENAMETOOLONG, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "path too long"},
    ListenReason{ENOENT, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "directory does not exist"},
    ListenReason{EMFILE, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "no descriptors left"},
    ListenReason{ENFILE, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "no descriptors left"},
};

// Kinds of event written as warnings (the rest are errors): those caused by clients.
constexpr std::array kWarnings{
    RpcEvent::handshake_refused, RpcEvent::caller_over_limit, RpcEvent::client_dropped,
    RpcEvent::memory_refused,    RpcEvent::call_refused,
};

bool IsWarning(RpcEvent kind) {
    return std::ranges::find(kWarnings, kind) != kWarnings.end();
}

// Never destroyed: a thread still at work as the process ends may have something to say.
eventlog::ReportThrottle& Throttle() {
    static registry::Immortal<eventlog::ReportThrottle> throttle(std::size_t{1}, kLogInterval);
    return *throttle;
}

// The throttle's kind: the event's own, then its cause.
std::string KeyOf(RpcEvent kind, std::string_view cause) {
    std::string key(1, static_cast<char>(kind));
    key += cause;
    return key;
}

bool Write(RpcEvent kind, std::string text) {
    const bool warning = IsWarning(kind);
    eventlog::Entry entry;
    entry.source = "MVR_Rpc";
    entry.type = warning ? "WARNING" : "ERROR";
    entry.event_id = kFirstEventId + static_cast<DWORD>(kind);
    entry.text = std::move(text);
    return eventlog::Write(entry, LOG_DAEMON | (warning ? LOG_WARNING : LOG_ERR)) == ERROR_SUCCESS;
}

// A write of the held-back entries is due (one is waiting on the loop's timer).
std::atomic<bool> g_write_due{false};

// Has the held-back entries written at `when`, on the loop's timer: only while the loop runs
// (an entry logged where no loop runs, a thread that could not start in a pool of its own,
// is said by the next entry of its kind or at the server's stop).
void WriteHeldBackAt(eventlog::ReportThrottle::Clock::time_point when) {
    if (!Loop::Running() || g_write_due.exchange(true))
        return;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        when - eventlog::ReportThrottle::Clock::now());
    const auto ms = std::max<std::int64_t>(delay.count(), 0);
    if (!Loop::Get().Post([ms] {
            Loop::Get().Detach(Loop::Get().Timer().afterDelay(ms * kj::MILLISECONDS).then([] {
                g_write_due = false;
                WriteHeldBackRpcEvents();
            }));
        }))
        g_write_due = false;
}

} // namespace

void LogRpcEvent(RpcEvent kind, std::string_view text, std::string_view caller,
                 std::string_view cause) {
    // Failures to listen come from the operator's own Start, never from outside.
    if (kind == RpcEvent::listen_failed) {
        Write(kind, std::string(text));
        return;
    }
    auto& throttle = Throttle();
    const std::string key = KeyOf(kind, cause);
    const auto held_back = throttle.AdmitReport(key, caller, text);
    if (!held_back) {
        // Unless a write is due already, which looks for the next one itself.
        if (!g_write_due.load())
            if (const auto next = throttle.NextUnsaid())
                WriteHeldBackAt(*next);
        return;
    }
    std::string entry(text);
    if (*held_back > 0)
        entry += " (" + std::to_string(*held_back) + " more like this held back)";
    if (!Write(kind, std::move(entry)))
        throttle.Unwritten(key, caller, *held_back, text);
}

void WriteHeldBackRpcEvents(bool all) {
    auto& throttle = Throttle();
    for (const auto& unsaid : throttle.TakeUnsaid(eventlog::ReportThrottle::Clock::now(), all)) {
        // Kinds are fewer than the throttle's bound: none is ever beyond it.
        const auto kind =
            unsaid.kind.empty() ? RpcEvent::client_dropped : static_cast<RpcEvent>(unsaid.kind[0]);
        const std::string of = std::to_string(unsaid.held_back) + " like this" +
                               (unsaid.shared ? ", of several callers," : "");
        if (!Write(kind, unsaid.text + " (the last of " + of + " held back)"))
            throttle.Unwritten(unsaid);
    }
    if (const auto next = throttle.NextUnsaid(); next && !all)
        WriteHeldBackAt(*next);
}

bool FailedWith(const kj::Exception& e, int error) {
    return std::strstr(e.getDescription().cStr(), std::strerror(error)) != nullptr;
}

Failure DescribeListenFailure(const kj::Exception& e) {
    for (const auto& r : kListenReasons)
        if (FailedWith(e, r.error))
            return {r.hr, r.reason};
    return {E_FAIL, e.getDescription().cStr()};
}

} // namespace mvr::rpc::detail
