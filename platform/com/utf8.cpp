/*
 * Converts between UTF-8 bytes and UTF-16 text without losing bytes. WidenUtf8 decodes each
 * well-formed sequence, writing code points above 0xFFFF as surrogate pairs, and turns each byte
 * that does not start a valid sequence into the lone low surrogate 0xDC00 | byte. NarrowUtf8 joins
 * the pairs again, turns those lone surrogates back into the raw byte and encodes everything else
 * with AppendUtf8, so any byte string comes back unchanged from WidenUtf8 then NarrowUtf8.
 */
#include "platform/com/utf8.h"

namespace mvr::com_detail {

namespace {

// Only bytes 0x80..0xFF are ever escaped, since every byte below 0x80 decodes as itself.
constexpr char16_t kEscapeBase = 0xDC00; // lone low surrogates 0xDC80..0xDCFF carry raw bytes

// Length and code point of the UTF-8 sequence at text[i]; 0 when it is not valid UTF-8.
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t* cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0)
        len = 2, *cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, *cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, *cp = b0 & 0x07, min = 0x10000;
    else
        return 0;
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values past U+10FFFF
    // and surrogate code points, so each accepted code point has exactly one encoding.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::u16string WidenUtf8(std::string_view text) {
    std::u16string out;
    // Each input byte yields at most one UTF-16 unit (a four-byte sequence yields two), so this
    // reserve is always enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = DecodeOne(text, i, &cp);
        if (len == 0) {
            out += static_cast<char16_t>(kEscapeBase | static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // Example: U+1F600 less 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string NarrowUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u & 0xFF);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

} // namespace mvr::com_detail
