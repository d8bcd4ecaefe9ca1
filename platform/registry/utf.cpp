/*
 * Converts between UTF-8, Latin-1 and UTF-16, and checks UTF-16 for unpaired surrogates.
 * Utf8ToUtf16 reads each sequence's length and lower bound from its lead byte through LeadOf, then
 * gathers the continuation bits. It rejects the whole input with nullopt at the first bad
 * sequence, and writes each code point through AppendCodePoint. Utf16ToUtf8 joins surrogate pairs
 * itself and writes one to four bytes per code point.
 */
#include "platform/registry/utf.h"

#include <cstdint>

namespace mvr::registry {
namespace {

// Each bound is the first or last code unit of the high or low surrogate range.
constexpr bool IsHigh(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLow(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Length of the sequence a lead byte starts, and the smallest code point it may carry.
struct Lead {
    int length;
    char32_t min;
};

// Continuation bytes 0x80 to 0xBF and bytes 0xF8 and above match no pattern, so they get length 0
// and are rejected.
constexpr Lead LeadOf(unsigned char b) {
    if (b < 0x80)
        return {1, 0};
    if ((b & 0xE0) == 0xC0)
        return {2, 0x80};
    if ((b & 0xF0) == 0xE0)
        return {3, 0x800};
    if ((b & 0xF8) == 0xF0)
        return {4, 0x10000};
    return {0, 0};
}

void AppendCodePoint(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    // U+1F600 leaves 0xF600, which gives 0xD800 + 0x3D = 0xD83D, then 0xDC00 + 0x200 = 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

} // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    // No input yields more code units than it has bytes, because a four-byte sequence gives only
    // two units.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        Lead lead = LeadOf(b);
        // A sequence cut short at the end is rejected before any byte past the input is read.
        if (lead.length == 0 || i + lead.length > bytes.size())
            return std::nullopt;
        // 0x7F >> length keeps the lead's payload bits. For C3 A9, (0xC3 & 0x1F) = 3, then (3 <<
        // 6) | 0x29 = 0xE9.
        char32_t c = lead.length == 1 ? b : (b & (0x7F >> lead.length));
        for (int k = 1; k < lead.length; ++k) {
            auto t = static_cast<unsigned char>(bytes[i + k]);
            if ((t & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (t & 0x3F);
        }
        // This rejects the overlong C0 80 (0 < 0x80), F4 90 80 80 (beyond 0x10FFFF) and the
        // encoded surrogate ED A0 80.
        if (c < lead.min || c > 0x10FFFF || IsHigh(c) || IsLow(c))
            return std::nullopt;
        AppendCodePoint(out, c);
        i += lead.length;
    }
    return out;
}

std::u16string Latin1ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // The cast keeps bytes from 0x80 upward as U+0080 to U+00FF rather than sign-extending them.
    for (char b : bytes)
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool IsWellFormed(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A high surrogate must be followed by a low one, which is then skipped. A low surrogate
        // met on its own fails, and empty text passes.
        if (IsHigh(text[i])) {
            if (i + 1 >= text.size() || !IsLow(text[i + 1]))
                return false;
            ++i;
        } else if (IsLow(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace mvr::registry
