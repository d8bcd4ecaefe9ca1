#pragma once
// The pause before each connect attempt of the socket thread. A second by default, so a
// line that fails does not hammer the exchange; a site may set another in the registry.
#include "platform/base/types.h"

#include <string_view>

namespace mvr4::server::rare {

inline constexpr DWORD kDefaultConnectPauseMs = 1000;
// A longer pause would hold a close or a reopen that long for nothing.
inline constexpr DWORD kLongestConnectPauseMs = 60000;

// HKEY_LOCAL_MACHINE\<kTransportKey>, value kConnectPauseName (REG_DWORD, milliseconds).
inline constexpr std::u16string_view kTransportKey = u"Software\\ZARIX\\KOV_RARE";
inline constexpr std::u16string_view kConnectPauseName = u"ConnectPauseMs";

// The pause set in the registry, at most kLongestConnectPauseMs; the default when there
// is none or the value is not a DWORD.
DWORD ConnectPauseMs();

} // namespace mvr4::server::rare
