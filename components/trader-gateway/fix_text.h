#pragma once
// The FIX texts the trader reads and writes itself: UTC time stamps and sequence numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::trader {

// "YYYYMMDD-HH:MM:SS.mmm" of a FILETIME value (UTC).
std::u16string UtcStamp(std::uint64_t filetime);

// The instant a FIX UTC time stamp states ("YYYYMMDD-HH:MM:SS" with optional ".mmm"), or
// nullopt for any other text or an invalid calendar time.
std::optional<std::uint64_t> ParseUtcStamp(std::u16string_view text);

// A decimal number as the C library reads one: optional blanks and sign, then the leading
// digits; 0 when there are none. Saturates instead of overflowing.
std::int64_t LeadingNumber(std::u16string_view text);

} // namespace mvr::trader
