#include "gateway/service/broker/client_list.h"

#include "interfaces/gateway_errors.h"

namespace mvr4::server {
namespace {

constexpr std::u16string_view kMissingSignature =
    u"Wrong format of clients registry value. Missing ':' and client signature character.";
constexpr std::u16string_view kBadSignature =
    u"Wrong format of clients registry value. The client signature character is not valid "
    u"('0'-'9', 'a'-'z', 'A'-'Z').";
constexpr std::u16string_view kEmptyList = u"Empty or missing [ValidClients] Registry value.";
constexpr std::u16string_view kTooLong =
    u"The [ValidClients] Registry value is longer than 2047 characters.";

// Why one entry cannot be loaded, or empty when it can (an empty entry is skipped).
std::u16string_view EntryFault(std::u16string_view entry) {
    if (entry.empty())
        return {};
    if (entry.size() <= 2 || entry[entry.size() - 2] != u':')
        return kMissingSignature;
    // The slot is the low eight bits of the last character.
    return IsSlotSignature(static_cast<char16_t>(entry.back() & 0xFF)) ? std::u16string_view()
                                                                       : kBadSignature;
}

} // namespace

bool IsSlotSignature(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'y');
}

ClientListCheck CheckClientList(std::u16string_view list) {
    if (list.empty())
        return {KOV_E_BAD_ARGUMENT, std::u16string(kEmptyList)};
    if (list.size() >= kValidClientsChars)
        return {KOV_E_BAD_ARGUMENT, std::u16string(kTooLong)};
    // The stored value ends at its first NUL; the book would read a different list.
    if (list.find(u'\0') != std::u16string_view::npos)
        return {KOV_E_BAD_ARGUMENT, std::u16string(kMissingSignature)};
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(u';', start);
        const auto fault = EntryFault(list.substr(start, end - start));
        if (!fault.empty())
            return {KOV_E_BAD_ARGUMENT, std::u16string(fault)};
        if (end == std::u16string_view::npos)
            return {};
        start = end + 1;
    }
}

} // namespace mvr4::server
