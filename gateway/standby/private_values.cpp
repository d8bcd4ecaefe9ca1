/*
 * Opens the Private subkey once per PrivateKey and keeps the open status for the caller to check,
 * then reads DWORD and short string values from it.
 */
#include "gateway/standby/private_values.h"

#include <array>

namespace mvr4::server::backup {
namespace {

LSTATUS OpenPrivate(HKEY service_key, mvr::registry::UniqueKey& key) {
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyExW(service_key, u"Private", 0, KEY_READ, &opened);
    if (status == ERROR_SUCCESS)
        key.reset(opened);
    return status;
}

} // namespace

// key_ is declared before result_, so it exists when OpenPrivate fills it; on a failed open it
// stays empty.
PrivateKey::PrivateKey(HKEY service_key) : result_(OpenPrivate(service_key, key_)) {}

LSTATUS PrivateKey::Dword(const char16_t* name, DWORD* value) const {
    const LSTATUS status = mvr::registry::QueryDWORDValue(key_.get(), name, *value);
    return status == ERROR_MORE_DATA ? ERROR_INVALID_DATA : status;
}

LSTATUS PrivateKey::Address(const char16_t* name, std::string* value) const {
    // One unit more than kMaxAddressLength, zero-filled; the copy below stops at the returned
    // count or the first terminator, whichever comes first.
    std::array<char16_t, kMaxAddressLength + 1> units{};
    ULONG chars = units.size();
    const LSTATUS status = mvr::registry::QueryStringValue(key_.get(), name, units.data(), &chars);
    if (status != ERROR_SUCCESS)
        return status;
    value->clear();
    for (std::size_t i = 0; i < chars && units[i] != 0; ++i)
        value->push_back(static_cast<char>(units[i] & 0xFF));
    return ERROR_SUCCESS;
}

} // namespace mvr4::server::backup
