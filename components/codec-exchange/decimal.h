#pragma once
// Numbers of the exchange's fields, independent of any locale: decimal texts of the
// message side are read strictly (a text that is not wholly one number is refused), the
// exchange's digit fields as the exchange writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::xc {

// A decimal text ("-12.5", "100", "100.00", blanks around allowed) times 10^scale,
// rounded half away from zero. nullopt when the text is not wholly a decimal number or
// its magnitude reaches 10^15 units.
std::optional<std::int64_t> ReadScaled(std::u16string_view text, int scale);

// The digits of an exchange field taken by their character codes (value * 10 + (c - '0')),
// as the exchange's own readers do; any character counts.
std::int64_t DigitsByCode(std::u16string_view digits);

// value / divisor with six decimals ("12.345600"); divisor is a power of ten up to 10^6.
std::u16string SixDecimals(std::int64_t value, std::int64_t divisor);
// SixDecimals written at the end of `out`.
void AppendSixDecimals(std::u16string& out, std::int64_t value, std::int64_t divisor);

// The whole part of a message quantity ("100", "100.000000"); nullopt when the text
// begins with no number.
std::optional<std::int64_t> WholePart(std::u16string_view text);

// A whole number in decimal digits.
std::u16string Decimal(std::int64_t value);
// Decimal written at the end of `out`.
void AppendDecimal(std::u16string& out, std::int64_t value);

} // namespace mvr::xc
