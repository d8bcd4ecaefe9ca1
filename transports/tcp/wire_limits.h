#pragma once
// Sizes of the two framings on the exchange's sockets.
#include <cstddef>

namespace mvr4::server::rare {

// A control frame is always this long, both ways.
inline constexpr std::size_t kControlFrameSize = 31;
// Start byte and three length digits.
inline constexpr std::size_t kDataHeaderSize = 4;
// The largest length the digits may give; the body is one byte longer.
inline constexpr std::size_t kMaxDataLength = 700;
inline constexpr std::size_t kMaxDataBody = kMaxDataLength + 1;
// Outgoing data texts are written as given, up to this many bytes.
inline constexpr std::size_t kMaxDataText = 703;
// Address and host-name settings.
inline constexpr std::size_t kMaxAddressText = 63;

} // namespace mvr4::server::rare
