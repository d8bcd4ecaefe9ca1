/*
 * Splits the ValidClients registry value into entries and checks their shape, then turns each
 * entry into a machine name and a one-byte signature. ParseValidClients only splits the value and
 * checks for the separator. CheckClientEntries also checks each signature against SlotIndexOf and
 * builds ClientEntry records. Both functions clear their outputs first and stop at the first bad
 * entry. ConnectionDisplayName maps a connection id to a fixed trace name.
 */
#include "gateway/service/clients/valid_clients.h"

#include "gateway/service/clients/slot_index.h"
#include "interfaces/gateway_errors.h"

#include <array>

namespace mvr4::server {
namespace {

constexpr std::u16string_view kMissingSeparator =
    u"Wrong format of clients registry value. Missing ':' and client signature character.";
constexpr std::u16string_view kBadSignature =
    u"Wrong format of clients registry value. The client signature character is not valid "
    u"('0'-'9', 'a'-'z', 'A'-'Z').";

// Pieces end at each NUL, and an empty piece ends the list, so "a:1\0b:2\0\0x:3" yields two
// entries; text after the last NUL is kept as a final entry.
std::vector<std::u16string> SplitMultiString(std::u16string_view value) {
    std::vector<std::u16string> entries;
    while (!value.empty()) {
        const auto end = value.find(u'\0');
        const auto entry = value.substr(0, end);
        if (entry.empty()) {
            break;
        }
        entries.emplace_back(entry);
        if (end == std::u16string_view::npos) {
            break;
        }
        value.remove_prefix(end + 1);
    }
    return entries;
}

// Empty pieces are kept, so "a:1;;b:2" yields three entries and an empty value yields one empty
// entry; emptiness is handled later by CheckClientEntries.
std::vector<std::u16string> SplitPlain(std::u16string_view value) {
    std::vector<std::u16string> entries;
    for (;;) {
        const auto end = value.find(u';');
        entries.emplace_back(value.substr(0, end));
        if (end == std::u16string_view::npos) {
            return entries;
        }
        value.remove_prefix(end + 1);
    }
}

// The signature is the last character and ':' must sit just before it: "PC1:x" has size 5 and ':'
// at index 3, so it passes, and "PC:1:x" passes too.
bool HasSeparator(std::u16string_view entry) {
    return entry.size() > 2 && entry[entry.size() - 2] == u':';
}

constexpr std::array<std::u16string_view, 5> kDisplayNames{u"KOV", u"ORA", u"TPZ", u"MVR", u"IGN"};

} // namespace

HRESULT ParseValidClients(std::u16string_view value, bool multi_string,
                          std::vector<std::u16string>& entries, std::u16string& error) {
    error.clear();
    entries = multi_string ? SplitMultiString(value) : SplitPlain(value);
    for (const auto& entry : entries) {
        // Entries of two characters or fewer are let through here; CheckClientEntries rejects a
        // non-empty one such as ":x", since HasSeparator needs at least three.
        if (entry.size() > 2 && !HasSeparator(entry)) {
            error = kMissingSeparator;
            return KOV_E_BAD_ARGUMENT;
        }
    }
    return S_OK;
}

HRESULT CheckClientEntries(std::span<const std::u16string> entries,
                           std::vector<ClientEntry>& clients, std::u16string& error) {
    clients.clear();
    error.clear();
    for (const auto& entry : entries) {
        if (entry.empty()) {
            continue;
        }
        if (!HasSeparator(entry)) {
            error = kMissingSeparator;
            return KOV_E_BAD_ARGUMENT;
        }
        // The low eight bits, as the signature is kept as one 8-bit character.
        const auto signature = static_cast<std::uint8_t>(entry.back() & 0xFF);
        if (!SlotIndexOf(signature)) {
            error = kBadSignature;
            return KOV_E_BAD_ARGUMENT;
        }
        // The machine is everything before the ':', so "PC1:x" gives machine "PC1" and signature
        // 'x'.
        clients.push_back({entry.substr(0, entry.size() - 2), signature});
    }
    return S_OK;
}

// Ids 0 to 3 index the first four names; any other id, such as -1 or 4, gets the last name.
std::u16string_view ConnectionDisplayName(int connection_id) {
    if (connection_id < 0 || connection_id > 3) {
        return kDisplayNames.back();
    }
    return kDisplayNames[static_cast<std::size_t>(connection_id)];
}

} // namespace mvr4::server
