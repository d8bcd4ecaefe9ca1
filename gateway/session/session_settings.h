#pragma once
// What a session reads from the registry when it initialises: the start values of its
// four sequence counters, the firm and server ids, whether received control messages are
// stored, and the exchange login password.
#include "platform/registry/registry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mvr4::server {

struct SessionSettings {
    std::uint32_t data_in_start = 1;
    std::uint32_t data_out_start = 1;
    std::uint32_t control_in_start = 1;
    std::uint32_t control_out_start = 0;
    std::uint32_t firm_id = 0;
    bool firm_id_present = false;
    char16_t server_id = u'0';
    bool server_id_valid = false; // ServerID present and 0-9
    bool store_control_messages = false;
    std::u16string password; // at most 8 characters
};

inline constexpr std::size_t kPasswordKept = 8;
inline constexpr std::size_t kPasswordValueLimit = 128; // a longer value gives no password

// The registry section of a connection ("CTCI", "VORN", "TPZ"); empty for any other id.
std::u16string_view SectionName(std::uint8_t connection_id);
// The name a connection goes by in reports ("KOV", "ORA", "TPZ", "MVR" for 3, else "IGN").
std::u16string_view DisplayName(std::uint8_t connection_id);

// Opens the connection's section below `root` (kept open in `section` for the transport's
// settings) and its "private" subkey and reads every value. Returns S_OK, or the Windows
// error of opening a key as an HRESULT, in which case nothing is read.
HRESULT ReadSessionSettings(HKEY root, std::uint8_t connection_id, SessionSettings& settings,
                            mvr::registry::UniqueKey& section);

} // namespace mvr4::server
