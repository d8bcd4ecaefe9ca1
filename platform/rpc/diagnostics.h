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

// Writes one entry under the source "MVR_Rpc", a warning or an error as the kind is. Events
// caused by clients are limited to one entry every ten seconds for each kind, cause (a
// finer kind: why a client was dropped, say) and caller; the ones held back are counted
// in the next entry of the same kind, cause and caller, or, when none comes, in an entry
// written once the ten seconds are over: the last one held back, saying how many it was
// the last of. An entry that could not be written counts as held back, not as written.
void LogRpcEvent(RpcEvent kind, std::string_view text, std::string_view caller = {},
                 std::string_view cause = {});
// Writes now the entries held back whose count no later entry said (all of them, with
// `all`: when the server stops), as LogRpcEvent does once their ten seconds are over.
void WriteHeldBackRpcEvents(bool all = false);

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
