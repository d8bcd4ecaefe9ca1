#pragma once
// Which user ids own a slot of the client book: '0'-'9', 'A'-'Z' and 'a'-'y', at the
// character's code minus '0'. 'z' would be index 74, one past the last slot, so it has none.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace mvr4::server {

inline constexpr std::size_t kSlotCount = 74;

constexpr bool IsSignatureCharacter(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'y');
}

constexpr std::optional<std::size_t> SlotIndexOf(std::uint8_t user_id) {
    if (!IsSignatureCharacter(user_id)) {
        return std::nullopt;
    }
    return std::size_t{user_id} - '0';
}

} // namespace mvr4::server
