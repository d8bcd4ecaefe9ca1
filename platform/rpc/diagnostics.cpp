#include "platform/rpc/diagnostics.h"

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/report_throttle.h"

#include <array>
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

} // namespace

void LogRpcEvent(RpcEvent kind, bool warning, std::string_view text) {
    static eventlog::ReportThrottle throttle(1, kLogInterval);
    const auto index = static_cast<std::size_t>(kind);
    const char key = static_cast<char>(index);
    // Failures to listen come from the operator's own Start, never from outside.
    const auto held_back = kind == RpcEvent::listen_failed
                               ? std::optional<std::uint64_t>(0)
                               : throttle.Admit(std::string_view(&key, 1));
    if (!held_back)
        return;
    eventlog::Entry entry;
    entry.source = "MVR_Rpc";
    entry.type = warning ? "WARNING" : "ERROR";
    entry.event_id = kFirstEventId + static_cast<DWORD>(index);
    entry.text = std::string(text);
    if (*held_back > 0)
        entry.text += " (" + std::to_string(*held_back) + " more like this held back)";
    if (eventlog::Write(entry, LOG_DAEMON | (warning ? LOG_WARNING : LOG_ERR)) != ERROR_SUCCESS &&
        kind != RpcEvent::listen_failed)
        throttle.Unwritten(std::string_view(&key, 1), *held_back);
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
