#pragma once
// The six settings of a connect attempt, read from the sink's texts. Values that would
// have to be cut or wrapped to fit are refused rather than used altered.
#include "platform/base/hresult.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server::rare {

struct LinkSettings {
    std::string local_address; // empty: any local address
    std::uint16_t data_port = 0;
    std::uint16_t control_port = 0;
    std::string remote_address; // dotted IPv4; when empty remote_host is resolved
    std::string remote_host;
    std::uint16_t remote_control_port = 0;
};

// A port's leading decimal digits; nothing for none, 0, or more than 65535.
std::optional<std::uint16_t> ParsePort(std::u16string_view text);
// An address or host name narrowed to bytes (up to its first NUL); nothing when longer
// than 63 characters.
std::optional<std::string> ParseAddressText(std::u16string_view text);

// The names asked of the sink, in the order asked.
inline constexpr std::u16string_view kSettingNames[] = {
    u"LocalIPAddress",  u"LocalDataPortNumber", u"LocalControlPortNumber",
    u"RemoteIPAddress", u"RemoteHostname",      u"RemoteControlPortNumber"};

} // namespace mvr4::server::rare
