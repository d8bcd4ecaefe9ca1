#pragma once
// Result codes a transport returns or reports besides the gateway's own family
// (gateway_errors.h), and the conversion of a system or socket error into an HRESULT.
#include "platform/base/hresult.h"

// A send while the transport is in ERROR_STATE (or has no socket): nothing was written.
inline constexpr HRESULT MCT_E_NOT_READY = MakeHresult(0x8007139F);
// A data frame header with an illegal length.
inline constexpr HRESULT MCT_E_BAD_LENGTH = MakeHresult(0x8007000D);
// The exchange closed a socket.
inline constexpr HRESULT MCT_E_PEER_CLOSED = MakeHresult(0x80072736);
// A port setting is 0 or not a number.
inline constexpr HRESULT MCT_E_BAD_PORT = MakeHresult(0x80090005);
// The sender's wake-up could not be posted (semaphore at its maximum): nothing was written.
inline constexpr HRESULT MCT_E_WAKEUP_REFUSED = HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);

namespace mvr {

// A value of 0 or below is kept; a positive one becomes (e AND 0xFFFF) OR 0x80070000.
constexpr HRESULT HresultFromSystemError(long error) {
    return error <= 0
               ? static_cast<HRESULT>(error)
               : static_cast<HRESULT>((static_cast<std::uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

} // namespace mvr
