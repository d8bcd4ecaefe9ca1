#pragma once
// Reading the replication link's values from the service key's "Private" subkey.
#include "platform/registry/registry.h"

#include <cstdint>
#include <string>

namespace mvr4::server::backup {

inline constexpr DWORD kDefaultLinkTimeout = 20000;
// The shortest wait of a link's socket thread.
inline constexpr DWORD kMinLinkTimeout = 10;
inline constexpr std::size_t kMaxAddressLength = 63;

// Opens "Private" below the service key for reading; closes it when it goes.
class PrivateKey {
public:
    explicit PrivateKey(HKEY service_key);

    LSTATUS OpenResult() const { return result_; }
    // 0, ERROR_FILE_NOT_FOUND, or ERROR_INVALID_DATA for a value of another type.
    LSTATUS Dword(const char16_t* name, DWORD* value) const;
    // A text of at most 63 characters, each UTF-16 unit kept as its low byte.
    LSTATUS Address(const char16_t* name, std::string* value) const;

private:
    mvr::registry::UniqueKey key_;
    LSTATUS result_;
};

// What both ends read; the time-out's name differs by side.
struct LinkSettings {
    DWORD timeout = kDefaultLinkTimeout;
    std::uint16_t server_port = 0;
    std::uint16_t client_port = 0;
    std::string server_address;
    std::string client_address;
};

} // namespace mvr4::server::backup
