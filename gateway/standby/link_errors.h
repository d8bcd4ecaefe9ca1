#pragma once
// Result codes and their texts shared by both ends of the replication link.
#include "platform/base/hresult.h"

#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace mvr4::server::backup {

// WSAENOBUFS as an HRESULT: the stack had no buffer space for a send or receive.
inline constexpr HRESULT kNoBuffers = MakeHresult(0x80072747);

// A Windows Sockets error number as an HRESULT.
inline HRESULT WsaHresult(int error) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

// "0x8007274d", as the reports print a code.
inline std::string Hex(HRESULT hr) {
    return fmt::format("0x{:x}", static_cast<std::uint32_t>(hr));
}

} // namespace mvr4::server::backup
