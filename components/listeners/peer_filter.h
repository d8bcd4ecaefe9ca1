#pragma once
// Which counterparties InboundLink admits: a port (when the configured one is above 2000)
// and an address pattern of characters and '*' (one whole octet with its dot), blanks
// ignored. The pattern is a prefix of the address, but only of whole octets: "10.0.0.1"
// admits 10.0.0.1, never 10.0.0.15.
#include <cstdint>
#include <string_view>

namespace mvr::listeners {

bool IsValidServerAddress(std::string_view pattern, std::uint16_t required_port,
                          std::string_view address, std::uint16_t port);

} // namespace mvr::listeners
