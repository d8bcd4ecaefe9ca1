/*
 * Reads the connect pause from the registry. It falls back to the default when the key cannot be
 * opened for reading or the value cannot be read as a DWORD.
 */
#include "transports/tcp/connect_pause.h"

#include "platform/registry/registry.h"

#include <algorithm>
#include <string>

namespace mvr4::server::rare {

DWORD ConnectPauseMs() {
    HKEY opened = nullptr;
    const std::u16string path(kTransportKey);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return kDefaultConnectPauseMs;
    const mvr::registry::UniqueKey key(opened);
    const std::u16string name(kConnectPauseName);
    DWORD value = 0;
    if (mvr::registry::QueryDWORDValue(key.get(), name.c_str(), value) != ERROR_SUCCESS)
        return kDefaultConnectPauseMs;
    // Capped, not refused: 300000 yields 60000. Zero passes through and means no pause at all.
    return std::min(value, kLongestConnectPauseMs);
}

} // namespace mvr4::server::rare
