/*
 * Turns tree values and keys into the lines of a registry export. FormatValue picks the first form
 * the value fits: a quoted string for a plain REG_SZ text, dword: for a four-byte REG_DWORD, hex:
 * for REG_BINARY, and hex(type): for everything else. Hex data is wrapped into continuation lines.
 * FormatKey writes a key's section, then recurses into each subkey in the order Subkeys() yields
 * them, and stops at the first value that cannot be written.
 */
#include "platform/registry/regfile.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace mvr::registry {
namespace {

constexpr std::size_t kLineWidth = 76; // hex lines wrap before this column, as exports do

// Only backslash and quote are escaped, the two escapes the parser's TakeQuoted undoes; C:\dir is
// written as C:\\dir.
std::u16string Escape(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 2);
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"')
            out.push_back(u'\\');
        out.push_back(c);
    }
    return out;
}

std::u16string Ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Bytes are read as little-endian pairs; an odd last byte is dropped.
std::u16string Units(const std::vector<BYTE>& d) {
    std::u16string text;
    text.reserve(d.size() / 2);
    for (std::size_t i = 0; i + 1 < d.size(); i += 2)
        text.push_back(static_cast<char16_t>(d[i] | d[i + 1] << 8));
    return text;
}

// The text of a REG_SZ value that "..." can carry: one NUL, at the end, and nothing the
// line format could not hold.
std::optional<std::u16string> QuotableText(const Value& value) {
    const auto& d = value.data;
    if (value.type != REG_SZ || d.size() < 2 || d.size() % 2 != 0)
        return std::nullopt;
    std::u16string text = Units(d);
    // back() is safe here because at least two bytes, so one unit, were checked above.
    if (text.back() != 0)
        return std::nullopt;
    text.pop_back();
    // A text refused here, such as one holding a lone surrogate, is written by FormatValue as
    // hex(1): instead, so its bytes are kept exactly.
    if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20; }) ||
        !text::IsWellFormedUtf16(text))
        return std::nullopt;
    return text;
}

// The older format keeps texts written as hex in 8 bits.
std::optional<std::vector<BYTE>> NarrowForRegedit4(const Value& value) {
    // Each UTF-16 unit, the terminating NUL included, must map to one Windows-1252 byte; one unit
    // without such a byte refuses the whole value.
    if (value.data.size() % 2 != 0)
        return std::nullopt;
    std::vector<BYTE> out;
    out.reserve(value.data.size() / 2);
    for (char16_t c : Units(value.data)) {
        auto byte = ToWindows1252(c);
        if (!byte)
            return std::nullopt;
        out.push_back(*byte);
    }
    return out;
}

void AppendHex(std::vector<std::u16string>& lines, std::u16string line,
               const std::vector<BYTE>& data) {
    constexpr std::u16string_view kDigits = u"0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Each byte takes "xx," (3 characters) except the last (2). For "@=hex:" the first line
        // holds 23 bytes (75 characters) before its backslash; continuation lines, which start
        // with two spaces, hold 24. Empty data leaves just the prefix.
        std::size_t piece = i + 1 < data.size() ? 3 : 2;
        if (line.size() + piece > kLineWidth) {
            line += u'\\';
            lines.push_back(std::move(line));
            line = u"  ";
        }
        line += kDigits[data[i] >> 4];
        line += kDigits[data[i] & 0xF];
        if (i + 1 < data.size())
            line += u',';
    }
    lines.push_back(std::move(line));
}

} // namespace

DWORD FormatValue(const Value& value, bool regedit4, std::vector<std::u16string>& lines) {
    // An empty name is the key's default value, written as @.
    std::u16string name = value.name.empty() ? u"@" : u"\"" + Escape(value.name) + u"\"";
    if (auto text = QuotableText(value)) {
        lines.push_back(name + u"=\"" + Escape(*text) + u"\"");
        return ERROR_SUCCESS;
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        // Bytes are little-endian: 78 56 34 12 is written as dword:12345678. The top byte is
        // widened before its shift.
        DWORD n = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                  static_cast<DWORD>(value.data[3]) << 24;
        lines.push_back(name + u"=dword:" + Ascii(fmt::format("{:08x}", n)));
        return ERROR_SUCCESS;
    }
    if (value.type == REG_BINARY) {
        AppendHex(lines, name + u"=hex:", value.data);
        return ERROR_SUCCESS;
    }
    // The type is written in lowercase hex without padding, so REG_EXPAND_SZ gives hex(2):.
    std::u16string prefix = name + u"=hex(" + Ascii(fmt::format("{:x}", value.type)) + u"):";
    bool text = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
    // Texts that were not quotable are narrowed to 8 bits in the older format; the newer format
    // writes their UTF-16 bytes as they are.
    if (regedit4 && text) {
        auto narrow = NarrowForRegedit4(value);
        if (!narrow)
            return ERROR_NO_UNICODE_TRANSLATION;
        AppendHex(lines, std::move(prefix), *narrow);
        return ERROR_SUCCESS;
    }
    AppendHex(lines, std::move(prefix), value.data);
    return ERROR_SUCCESS;
}

DWORD FormatKey(std::u16string_view path, const Node& node, bool root, bool regedit4,
                std::vector<std::vector<std::u16string>>& sections) {
    // A key line is written for every non-root key, even one without values, so that empty keys
    // survive the export.
    if (!root || !node.Values().empty()) {
        std::vector<std::u16string> lines{u"[" + std::u16string(path) + u"]"};
        for (const auto& value : node.Values())
            if (DWORD error = FormatValue(value, regedit4, lines))
                return error;
        sections.push_back(std::move(lines));
    }
    for (const auto& [folded, child] : node.Subkeys()) {
        std::u16string below = std::u16string(path) + u"\\" + child->Name();
        // An error stops the walk; the sections already pushed stay in sections.
        if (DWORD error = FormatKey(below, *child, false, regedit4, sections))
            return error;
    }
    return ERROR_SUCCESS;
}

} // namespace mvr::registry
