#pragma once
// Writes the transport's connect pause into the test's own registry.
#include "platform/registry/registry.h"
#include "transports/tcp/connect_pause.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr4::server::rare::testing {

inline mvr::registry::UniqueKey CreateTransportKey() {
    HKEY opened = nullptr;
    const std::u16string path(kTransportKey);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    return mvr::registry::UniqueKey(opened);
}

// The transport reads it at each open.
inline void SetConnectPause(DWORD ms) {
    const auto key = CreateTransportKey();
    ASSERT_TRUE(key);
    const std::u16string name(kConnectPauseName);
    ASSERT_EQ(mvr::registry::SetDWORDValue(key.get(), name.c_str(), ms), ERROR_SUCCESS);
}

} // namespace mvr4::server::rare::testing
