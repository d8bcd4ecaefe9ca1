#pragma once
// The `ValidClients` value: which client machine owns which signature character. Each
// entry is "<machine>:<signature>"; the machine may itself hold ':'.
#include "platform/base/hresult.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvr4::server {

// Splits a value into its entries and checks each longer than two characters for the ':'
// before its signature. A multi-string's entries end at its first empty string; a plain
// string's are the pieces between ';' (empty pieces kept). S_OK, or KOV_E_BAD_ARGUMENT
// with the reason in `error`.
HRESULT ParseValidClients(std::u16string_view value, bool multi_string,
                          std::vector<std::u16string>& entries, std::u16string& error);

struct ClientEntry {
    std::u16string machine;
    std::uint8_t user_id;
};

// Checks what the client book's load checks, without a book: empty entries are skipped,
// others need ':' before their last character and a signature that owns a slot ('z' has
// none). S_OK with the entries in order, or KOV_E_BAD_ARGUMENT with the load's text.
HRESULT CheckClientEntries(std::span<const std::u16string> entries,
                           std::vector<ClientEntry>& clients, std::u16string& error);

// The short name the client interfaces trace for an exchange connection.
std::u16string_view ConnectionDisplayName(int connection_id);

} // namespace mvr4::server
