#pragma once
// The check a new ValidClients list must pass before the SU command writes it: the
// entries ("machine:C", separated by ';') must be ones the client book accepts when it
// next loads the value, or that start or restart would fail.
#include "platform/base/hresult.h"

#include <string>
#include <string_view>

namespace mvr4::server {

// The longest ValidClients value the client book reads.
inline constexpr std::size_t kValidClientsChars = 2048;

struct ClientListCheck {
    HRESULT hr = S_OK;   // S_OK or KOV_E_BAD_ARGUMENT
    std::u16string text; // why it was refused
};

ClientListCheck CheckClientList(std::u16string_view list);

} // namespace mvr4::server
