#pragma once
// The exchange's digit fields written as six-decimal texts straight from their characters,
// with no number in between: the common way of the price and volume converters.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace mvr::xc::digits {

constexpr std::size_t kMostCodeDigits = 15; // DigitsByCode reads no more
constexpr std::u16string_view kZeroSixDecimals = u"0.000000";
// The sign, the whole digits, the point and the six decimals.
constexpr std::size_t kSixDecimalsRoom = 1 + kMostCodeDigits + 1 + 6;

constexpr int kPriceWidth = 9;
constexpr int kVolumeWidth = 12;
constexpr int kCreditWidth = 14; // amounts in hundredths

// Four characters read at once, as one number: the digit fields are checked and copied
// four characters a step. NotDigits and the comparison with kFourZeros hold whatever
// order the characters take in it.
using Four = std::uint64_t;
constexpr Four kFourZeros = 0x0030'0030'0030'0030;

inline Four LoadFour(const char16_t* at) {
    Four four;
    std::memcpy(&four, at, sizeof four);
    return four;
}

// Bits set in any of the four that is no digit 0 to 9: above "0" to "?" by its upper
// bits, or with its low four bits above 9 (adding 6 to them carries into bit 4 only from
// 10 up, and never into the next character).
constexpr Four NotDigits(Four four) {
    return ((four & 0xFFF0'FFF0'FFF0'FFF0) ^ kFourZeros) |
           (((four & 0x000F'000F'000F'000F) + 0x0006'0006'0006'0006) & 0x0010'0010'0010'0010);
}

// A field of digits only, copied to `out`, with where its first digit other than 0
// stands (its size when all are zeros). False unless every character is a digit 0 to 9
// and DigitsByCode would read them all: such a field, the common one, is written straight
// from its characters, with no number in between; any other keeps DigitsByCode's reading.
// kSize is the field's size where the caller knows it (0 where it does not), so that the
// common widths are read without a loop.
template <std::size_t kSize = 0>
[[gnu::always_inline]] inline bool CopyDigits(std::u16string_view field, char16_t* out,
                                              std::size_t& first) {
    static_assert(kSize <= kMostCodeDigits);
    const std::size_t size = kSize != 0 ? kSize : field.size();
    if (size == 0 || size > kMostCodeDigits)
        return false;
    const char16_t* in = field.data();
    const std::size_t whole_fours = size / 4;
    std::array<Four, kMostCodeDigits / 4> fours;
    Four odd = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < whole_fours; ++i) {
        fours[i] = LoadFour(in + 4 * i);
        odd |= NotDigits(fours[i]);
        std::memcpy(out + 4 * i, &fours[i], sizeof(Four));
    }
    for (std::size_t i = 4 * whole_fours; i < size; ++i) {
        odd |= static_cast<unsigned>(in[i]) - u'0' > 9u ? 1 : 0;
        out[i] = in[i];
    }
    if (odd != 0)
        return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < whole_fours && fours[i] == kFourZeros; ++i)
        at += 4;
    if constexpr (std::endian::native == std::endian::little) {
        if (at < 4 * whole_fours) {
            const Four other = fours[at / 4] ^ kFourZeros;
            first = at + static_cast<std::size_t>(std::countr_zero(other)) / 16;
            return true;
        }
    }
    while (at < size && in[at] == u'0')
        ++at;
    first = at;
    return true;
}

// A six-decimal text: [begin, end) within the room it was written into, or (in_room
// false) the constant kZeroSixDecimals.
struct SixDecimalsText {
    bool in_room = false;
    const char16_t* begin = nullptr;
    const char16_t* end = nullptr;
};

// A field of digits only in units of 10^-kScale, with six decimals, written into `chars`
// (kSixDecimalsRoom characters): the text AppendSixDecimals writes for the number.
// Nothing for any other field, and for one with no more digits than decimals (a text that
// ends early). kWidth: the number of digits the field mostly has.
template <std::size_t kScale, std::size_t kWidth>
[[gnu::always_inline]] inline std::optional<SixDecimalsText>
WriteSixDecimals(char16_t* chars, std::u16string_view digits, bool negative) {
    static_assert(kScale <= 6);
    const std::size_t size = digits.size();
    if (size <= kScale)
        return std::nullopt;
    // The digits are copied as they stand, leading zeros included, after the sign's place;
    // the value starts at the first that counts.
    std::size_t first = 0;
    const bool copied = size == kWidth ? CopyDigits<kWidth>(digits, chars + 1, first)
                                       : CopyDigits(digits, chars + 1, first);
    if (!copied)
        return std::nullopt;
    if (first == size)
        return SixDecimalsText{false, kZeroSixDecimals.data(),
                               kZeroSixDecimals.data() + kZeroSixDecimals.size()};
    char16_t* const point = chars + 1 + (size - kScale);
    std::copy_n(digits.data() + (size - kScale), kScale, point + 1);
    *point = u'.';
    std::fill_n(point + 1 + kScale, 6 - kScale, u'0');
    std::size_t start = 1 + std::min(first, size - kScale - 1); // one whole digit at least
    if (negative)
        chars[--start] = u'-';
    return SixDecimalsText{true, chars + start, point + 7};
}

} // namespace mvr::xc::digits
