/*
 * Turns the bytes of a registry file into UTF-16 text and back. DecodeFile tries the encodings in
 * this order: a UTF-16 byte-order mark, UTF-16 recognised by a zero second byte, a UTF-8
 * byte-order mark, then plain ASCII or valid UTF-8 unless the text opens with REGEDIT4, with
 * Windows-1252 as the fallback. EncodeFile writes text back in the encoding DecodeFile reported.
 * Only bytes 0x80 to 0x9F need the table, both ways.
 */
#include "platform/registry/codepage.h"

#include "platform/text/convert.h"

#include <algorithm>
#include <array>

namespace mvr::registry {
namespace {

// Windows-1252 bytes 0x80..0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHighControls{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98
};

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Bom = "\xFF\xFE";

// Little-endian pairs: bytes 0x41 0x00 give u'A'; an odd last byte is skipped and reported through
// cut_unit.
std::u16string DecodeUtf16(std::string_view bytes, bool& cut_unit) {
    cut_unit = bytes.size() % 2 != 0;
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
}

// Each byte maps to one unit, so the text has as many units as the file has bytes.
std::u16string DecodeWindows1252(std::string_view bytes) {
    std::u16string text(bytes.size(), u'\0');
    std::transform(bytes.begin(), bytes.end(), text.begin(),
                   [](char b) { return FromWindows1252(static_cast<unsigned char>(b)); });
    return text;
}

// An 8-bit file declares itself with the older header; it may still hold only ASCII.
bool StartsWithRegedit4(std::string_view bytes) {
    // Leading blanks and line breaks are skipped; "REGEDIT4" must then end the file or be followed
    // by a blank or a line break, so "REGEDIT45" does not count.
    auto start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return false;
    bytes.remove_prefix(start);
    constexpr std::string_view kRegedit4 = "REGEDIT4";
    return bytes.starts_with(kRegedit4) &&
           (bytes.size() == kRegedit4.size() || bytes[kRegedit4.size()] == '\r' ||
            bytes[kRegedit4.size()] == '\n' || bytes[kRegedit4.size()] == ' ' ||
            bytes[kRegedit4.size()] == '\t');
}

} // namespace

char16_t FromWindows1252(unsigned char byte) {
    // Bytes outside 0x80 to 0x9F keep their number as UTF-16 units.
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : char16_t{byte};
}

std::optional<unsigned char> ToWindows1252(char16_t c) {
    // Characters in the direct ranges convert at once; others are looked up in the table, and its
    // index plus 0x80 gives the byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    auto it = std::find(kHighControls.begin(), kHighControls.end(), c);
    if (it == kHighControls.end())
        return std::nullopt;
    return static_cast<unsigned char>(0x80 + (it - kHighControls.begin()));
}

std::u16string DecodeFile(std::string_view bytes, Encoding& encoding, bool& cut_unit) {
    cut_unit = false;
    // The byte-order marks are tested before anything else.
    if (bytes.starts_with(kUtf16Bom)) {
        encoding = Encoding::kUtf16Bom;
        return DecodeUtf16(bytes.substr(2), cut_unit);
    }
    // A UTF-16 export without its byte-order mark still starts with an ASCII letter.
    if (bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0) {
        encoding = Encoding::kUtf16NoBom;
        return DecodeUtf16(bytes, cut_unit);
    }
    if (bytes.starts_with(kUtf8Bom)) {
        // A UTF-8 mark followed by invalid UTF-8 falls through to Windows-1252, which then decodes
        // the mark's bytes too.
        if (auto utf8 = text::TryFromUtf8(bytes.substr(kUtf8Bom.size()))) {
            encoding = Encoding::kUtf8Bom;
            return *std::move(utf8);
        }
    } else if (!StartsWithRegedit4(bytes)) {
        if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0; })) {
            encoding = Encoding::kUtf8;
            return std::u16string(bytes.begin(), bytes.end()); // plain ASCII, the usual case
        }
        // Bytes with the high bit set are taken as UTF-8 only when they decode as such.
        if (auto utf8 = text::TryFromUtf8(bytes)) {
            encoding = Encoding::kUtf8;
            return *std::move(utf8);
        }
    }
    encoding = Encoding::kWindows1252;
    return DecodeWindows1252(bytes);
}

std::optional<std::string> EncodeFile(std::u16string_view text, Encoding encoding) {
    std::string out;
    switch (encoding) {
    case Encoding::kUtf8:
    case Encoding::kUtf8Bom:
        if (encoding == Encoding::kUtf8Bom)
            out = kUtf8Bom;
        out += text::ToUtf8(text);
        return out;
    case Encoding::kUtf16Bom:
    case Encoding::kUtf16NoBom:
        // Two bytes per unit plus two for the mark.
        out.reserve(text.size() * 2 + 2);
        if (encoding == Encoding::kUtf16Bom)
            out = kUtf16Bom;
        for (char16_t c : text) {
            // Low byte first, matching DecodeUtf16.
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    case Encoding::kWindows1252:
        out.reserve(text.size());
        for (char16_t c : text) {
            auto byte = ToWindows1252(c);
            if (!byte)
                return std::nullopt; // never a '?' in place of what the caller wrote
            out.push_back(static_cast<char>(*byte));
        }
        return out;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

} // namespace mvr::registry
