#pragma once
// Small reads over bounded texts, shared by the engine and the converters. Nothing here
// reads past the end of the view it is given: a character beyond it reads as 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mvr::xc {

constexpr char16_t CharAt(std::u16string_view text, std::size_t index) {
    return index < text.size() ? text[index] : u'\0';
}

// The first `width` characters, or fewer when the text ends first.
constexpr std::u16string_view Field(std::u16string_view text, int width) {
    return width <= 0 ? std::u16string_view() : text.substr(0, static_cast<std::size_t>(width));
}

// Blank, tab, line feed, vertical tab, form feed, carriage return: one bit each.
constexpr bool IsWhite(char16_t c) {
    constexpr std::uint64_t kWhite = (1ull << u' ') | (1ull << u'\t') | (1ull << u'\n') |
                                     (1ull << u'\v') | (1ull << u'\f') | (1ull << u'\r');
    return c <= u' ' && ((kWhite >> c) & 1) != 0;
}

constexpr bool StartsBlank(std::u16string_view text) {
    return text.empty() || text[0] == u' ';
}

// The text without white space at either end. Inline: every parsed field goes through
// it; the blank padding of the exchange's fields is passed over four characters at once.
inline std::u16string_view Trimmed(std::u16string_view text) {
    // Most converted values and many fields have nothing to trim: two tests say so.
    if (text.empty() || (text.front() > u' ' && text.back() > u' '))
        return text;
    constexpr std::uint64_t kFourBlanks = 0x0020'0020'0020'0020ull;
    std::size_t begin = 0;
    std::size_t end = text.size();
    for (std::uint64_t four = 0; end >= 4; end -= 4) {
        std::memcpy(&four, text.data() + end - 4, sizeof four);
        if (four != kFourBlanks)
            break;
    }
    while (end > begin && IsWhite(text[end - 1]))
        --end;
    while (begin < end && IsWhite(text[begin]))
        ++begin;
    return {text.data() + begin, end - begin}; // within the text: no bound check needed
}

// Removes white space at both ends in place; true when nothing else is left.
bool TrimBlanks(std::u16string& text);

// Whether any of `count` characters from `first` is a digit 1 to 9.
bool HasNonZeroDigit(std::u16string_view text, std::size_t first, std::size_t count);

// An ASCII literal as a UTF-16 text.
std::u16string Widen(std::string_view ascii);
// ASCII characters widened onto the end of `out`, without a temporary text.
inline void AppendWidened(std::u16string& out, std::string_view ascii) {
    const std::size_t at = out.size();
    out.resize(at + ascii.size());
    for (std::size_t i = 0; i < ascii.size(); ++i)
        out[at + i] = static_cast<char16_t>(static_cast<unsigned char>(ascii[i]));
}

} // namespace mvr::xc
