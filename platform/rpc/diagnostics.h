#pragma once
// What the server tells about its endpoints and clients: reasons for failures that an
// operator can act on, written to the event log at a bounded rate (a flood of refused
// clients must not flood the log).
#include "platform/base/hresult.h"

#include <kj/exception.h>

#include <string>
#include <string_view>

namespace mvr::rpc::detail {

enum class RpcEvent {
    listen_failed,
    accept_failed,
    handshake_refused,
    caller_over_limit,
    client_dropped,
    memory_refused,
    lookup_failed,
    call_refused,
    thread_failed,
};

// Writes one entry under the source "MVR_Rpc". Events caused by clients are limited to
// one entry per kind every ten seconds, the ones held back counted in the next (an entry
// that could not be written counts as held back, not as written). `warning` picks the
// type (else error).
void LogRpcEvent(RpcEvent kind, bool warning, std::string_view text);

// True when the system call behind `e` failed with `error` (an errno value).
bool FailedWith(const kj::Exception& e, int error);

inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD WSAEADDRINUSE = 10048;
inline constexpr DWORD WSAEADDRNOTAVAIL = 10049;

// The HRESULT for a failure to open an endpoint, and a reason an operator can act on.
struct Failure {
    HRESULT hr;
    std::string reason;
};
Failure DescribeListenFailure(const kj::Exception& e);

} // namespace mvr::rpc::detail
