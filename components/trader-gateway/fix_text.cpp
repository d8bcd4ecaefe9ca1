/*
 * Converts between FILETIME values and FIX UTC time stamps, and reads the leading integer of a
 * text such as a sequence number. Parsing checks each fixed position with Digits and At, which
 * fail rather than read past the end of the text, so a short text gives nullopt.
 */
#include "components/trader-gateway/fix_text.h"

#include "platform/text/format.h"
#include "platform/time/filetime.h"

namespace mvr::trader {
namespace {

// Once the value reaches this bound, each further digit pins it there; the digit that crosses it
// can leave it up to ten times larger until the next one.
constexpr std::int64_t kSaturation = std::int64_t{1} << 40;

// Leaves `out` untouched when the span runs past the text or holds a non-digit.
bool Digits(std::u16string_view text, std::size_t at, std::size_t count, WORD& out) {
    if (at + count > text.size())
        return false;
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - u'0');
    }
    out = static_cast<WORD>(value);
    return true;
}

bool At(std::u16string_view text, std::size_t at, char16_t c) {
    return at < text.size() && text[at] == c;
}

} // namespace

std::u16string UtcStamp(std::uint64_t filetime) {
    SYSTEMTIME st{};
    const FILETIME ft = time::ToFileTime(filetime);
    FileTimeToSystemTime(&ft, &st);
    return text::FormatW(u"%4d%02d%02d-%02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                         st.wMinute, st.wSecond, st.wMilliseconds);
}

std::optional<std::uint64_t> ParseUtcStamp(std::u16string_view text) {
    SYSTEMTIME st{};
    if (!Digits(text, 0, 4, st.wYear) || !Digits(text, 4, 2, st.wMonth) ||
        !Digits(text, 6, 2, st.wDay) || !At(text, 8, u'-') || !Digits(text, 9, 2, st.wHour) ||
        !At(text, 11, u':') || !Digits(text, 12, 2, st.wMinute) || !At(text, 14, u':') ||
        !Digits(text, 15, 2, st.wSecond))
        return std::nullopt;
    // Length 17 is seconds only and 21 adds ".mmm"; any other length, such as one with a trailing
    // zone, fails.
    if (text.size() != 17 &&
        (text.size() != 21 || !At(text, 17, u'.') || !Digits(text, 18, 3, st.wMilliseconds)))
        return std::nullopt;
    FILETIME ft{};
    // Out-of-range fields such as month 13 or hour 25 make this fail.
    if (!SystemTimeToFileTime(&st, &ft))
        return std::nullopt;
    return time::ToUint64(ft);
}

std::int64_t LeadingNumber(std::u16string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+'))
        negative = text[at++] == u'-';
    std::int64_t value = 0;
    // For example, " -42x" stops at 'x' and gives -42, and a sign with no digits after it gives 0.
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
        value = value < kSaturation ? value * 10 + (text[at] - u'0') : kSaturation;
    return negative ? -value : value;
}

} // namespace mvr::trader
