#include "gateway/service/broker/client_list.h"

#include "gateway/service/clients/valid_clients.h"
#include "interfaces/gateway_errors.h"

#include <vector>

namespace mvr4::server {
namespace {

constexpr std::u16string_view kEmptyList = u"Empty or missing [ValidClients] Registry value.";
constexpr std::u16string_view kTooLong =
    u"The [ValidClients] Registry value is longer than 2047 characters.";
constexpr std::u16string_view kMissingSignature =
    u"Wrong format of clients registry value. Missing ':' and client signature character.";

} // namespace

ClientListCheck CheckClientList(std::u16string_view list) {
    if (list.empty())
        return {KOV_E_BAD_ARGUMENT, std::u16string(kEmptyList)};
    if (list.size() >= kValidClientsChars)
        return {KOV_E_BAD_ARGUMENT, std::u16string(kTooLong)};
    // The stored value ends at its first NUL; the book would read a different list.
    if (list.find(u'\0') != std::u16string_view::npos)
        return {KOV_E_BAD_ARGUMENT, std::u16string(kMissingSignature)};
    // The book's own load checks, so that what is written is what it will load.
    std::vector<std::u16string> entries;
    std::vector<ClientEntry> clients;
    ClientListCheck check;
    check.hr = ParseValidClients(list, false, entries, check.text);
    if (SUCCEEDED(check.hr))
        check.hr = CheckClientEntries(entries, clients, check.text);
    return check;
}

} // namespace mvr4::server
