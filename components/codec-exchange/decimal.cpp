#include "components/codec-exchange/decimal.h"

#include "components/codec-exchange/text_view.h"

#include <array>
#include <charconv>
#include <iterator>

namespace mvr::xc {

namespace {

// Every step checks against this bound, so units * 10 never overflows.
constexpr std::int64_t kMaxUnits = 1'000'000'000'000'000; // 10^15
constexpr int kMaxScale = 6;

constexpr bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

std::optional<std::int64_t> ReadScaled(std::u16string_view text, int scale) {
    if (scale < 0 || scale > kMaxScale)
        return std::nullopt;
    text = Trimmed(text);
    bool negative = false;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        text.remove_prefix(1);
    }
    std::int64_t units = 0;
    std::size_t i = 0;
    std::size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
        units = units * 10 + (text[i] - u'0');
        if (units >= kMaxUnits)
            return std::nullopt;
    }
    int fraction = 0;
    bool round_up = false;
    if (i < text.size() && text[i] == u'.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
            if (fraction < scale) {
                units = units * 10 + (text[i] - u'0');
                ++fraction;
                if (units >= kMaxUnits)
                    return std::nullopt;
            } else if (fraction == scale) {
                round_up = text[i] >= u'5';
                ++fraction; // later digits do not change the rounding
            }
        }
    }
    if (digits == 0 || i != text.size())
        return std::nullopt;
    for (; fraction < scale; ++fraction) {
        units *= 10;
        if (units >= kMaxUnits)
            return std::nullopt;
    }
    if (round_up)
        ++units;
    return negative ? -units : units;
}

std::int64_t DigitsByCode(std::u16string_view digits) {
    // At most 14 characters reach here (the widest numeric field); bounded anyway so
    // that no character code can overflow the sum.
    std::int64_t value = 0;
    for (const char16_t c : digits.substr(0, 15))
        value = value * 10 + (static_cast<std::int64_t>(c) - u'0');
    return value;
}

namespace {

// "00" to "99": two digits written per step.
constexpr std::array<char16_t, 200> kDigitPairs = [] {
    std::array<char16_t, 200> pairs{};
    for (int n = 0; n < 100; ++n) {
        pairs[static_cast<std::size_t>(2 * n)] = static_cast<char16_t>(u'0' + n / 10);
        pairs[static_cast<std::size_t>(2 * n + 1)] = static_cast<char16_t>(u'0' + n % 10);
    }
    return pairs;
}();

// Writes `value` backwards ending before `at`, `digits` digits at least; returns the first.
char16_t* PutDigitsBackwards(char16_t* at, std::uint64_t value, int digits) {
    for (; value >= 100 || digits > 2; digits -= 2) {
        const auto pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        *--at = kDigitPairs[pair + 1];
        *--at = kDigitPairs[pair];
    }
    if (value >= 10 || digits == 2) {
        const auto pair = static_cast<std::size_t>(value) * 2;
        *--at = kDigitPairs[pair + 1];
        *--at = kDigitPairs[pair];
    } else {
        *--at = static_cast<char16_t>(u'0' + value);
    }
    return at;
}

} // namespace

void AppendSixDecimals(std::u16string& out, std::int64_t value, std::int64_t divisor) {
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const auto d = static_cast<std::uint64_t>(divisor);
    const std::uint64_t whole = magnitude / d;
    const std::uint64_t micros = (magnitude % d) * (1'000'000 / d);
    // Written backwards from the end: six fraction digits, the point, the whole digits.
    char16_t buffer[32];
    char16_t* at = PutDigitsBackwards(std::end(buffer), micros, 6);
    *--at = u'.';
    at = PutDigitsBackwards(at, whole, 1);
    if (negative)
        *--at = u'-';
    out.append(at, static_cast<std::size_t>(std::end(buffer) - at));
}

std::u16string SixDecimals(std::int64_t value, std::int64_t divisor) {
    std::u16string out;
    AppendSixDecimals(out, value, divisor);
    return out;
}

std::optional<std::int64_t> WholePart(std::u16string_view text) {
    // White space ahead is passed over; what follows the digits is never read, so white
    // space at the end needs no trimming.
    while (!text.empty() && IsWhite(text.front()))
        text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
        negative = text[0] == u'-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]) && value < kMaxUnits; ++i)
        value = value * 10 + (text[i] - u'0');
    if (i == 0)
        return std::nullopt;
    return negative ? -value : value;
}

void AppendDecimal(std::u16string& out, std::int64_t value) {
    char buffer[24];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    AppendWidened(out, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

std::u16string Decimal(std::int64_t value) {
    std::u16string out;
    AppendDecimal(out, value);
    return out;
}

} // namespace mvr::xc
