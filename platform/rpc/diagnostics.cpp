#include "platform/rpc/diagnostics.h"

#include "platform/eventlog/eventlog.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <utility>

namespace mvr::rpc::detail {
namespace {

constexpr auto kLogInterval = std::chrono::seconds(10);
constexpr DWORD kFirstEventId = 0x00002001;
constexpr std::size_t kEventKinds = 8;

struct Throttle {
    std::chrono::steady_clock::time_point last{};
    bool written = false;
    unsigned held_back = 0;
};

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
    static std::mutex mutex;
    static std::array<Throttle, kEventKinds> throttles;
    const auto index = static_cast<std::size_t>(kind);
    unsigned held_back = 0;
    Throttle before;
    {
        std::lock_guard lock(mutex);
        auto& t = throttles[index];
        const auto now = std::chrono::steady_clock::now();
        // Failures to listen come from the operator's own Start, never from outside.
        const bool throttled = kind != RpcEvent::listen_failed;
        if (throttled && t.written && now - t.last < kLogInterval) {
            ++t.held_back;
            return;
        }
        before = t;
        t.written = true;
        t.last = now;
        held_back = std::exchange(t.held_back, 0);
    }
    eventlog::Entry entry;
    entry.source = "MVR_Rpc";
    entry.type = warning ? "WARNING" : "ERROR";
    entry.event_id = kFirstEventId + static_cast<DWORD>(index);
    entry.text = std::string(text);
    if (held_back > 0)
        entry.text += " (" + std::to_string(held_back) + " more like it not logged)";
    if (eventlog::Write(entry, LOG_DAEMON | (warning ? LOG_WARNING : LOG_ERR)) == ERROR_SUCCESS)
        return;
    // Not written: the next entry of the kind is not held back for it, and counts it.
    std::lock_guard lock(mutex);
    auto& t = throttles[index];
    t.written = before.written;
    t.last = before.last;
    t.held_back += held_back + 1;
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
