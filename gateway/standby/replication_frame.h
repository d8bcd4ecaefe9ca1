#pragma once
// One message on the replication link: a 28-byte little-endian header and the text.
//
//   0 u16 text length n    2 u8 user id     3 u8 connection id   4 u32 list index
//   8 u32 record reference 12 u64 creation  20 u64 transmission  28 n text bytes
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mvr4::server::backup {

inline constexpr std::size_t kFrameHeaderSize = 28;
// The longest text a frame carries: all that its 16-bit length can say. Both ends hold a
// whole frame of it, so every stored text (the exchange's longest, on connection 2, has
// 32,754 characters) reaches the standby as it is.
inline constexpr std::size_t kMaxFrameText = 0xFFFF;
// The standby's announcement of how many messages it holds.
inline constexpr std::size_t kCountSize = 4;

struct FrameHeader {
    std::uint16_t text_length = 0;
    std::uint8_t user_id = 0;
    std::uint8_t connection_id = 0;
    std::uint32_t index = 0;
    std::uint32_t reference = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t transmission_time = 0;
};

// The header and the text as they go on the wire; the text must be at most kMaxFrameText.
std::string EncodeFrame(const FrameHeader& header, std::string_view text);
// Reads a header from its 28 bytes.
FrameHeader DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes);

std::array<std::uint8_t, kCountSize> EncodeCount(std::uint32_t count);
std::uint32_t DecodeCount(std::span<const std::uint8_t, kCountSize> bytes);

} // namespace mvr4::server::backup
