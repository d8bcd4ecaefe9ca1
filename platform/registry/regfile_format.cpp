#include "platform/registry/regfile.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <fmt/format.h>

#include <algorithm>

namespace mvr::registry {
namespace {

constexpr std::size_t kLineWidth = 76; // hex lines wrap before this column, as exports do

std::string Escape(std::u16string_view text) {
    std::string out;
    for (char c : text::ToUtf8(text)) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The text of a REG_SZ value that "..." can carry: one NUL, at the end, and nothing the
// line format or UTF-8 could not hold.
std::optional<std::u16string> QuotableText(const Value& value) {
    const auto& d = value.data;
    if (value.type != REG_SZ || d.size() < 2 || d.size() % 2 != 0)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i < d.size(); i += 2)
        text.push_back(static_cast<char16_t>(d[i] | d[i + 1] << 8));
    if (text.back() != 0)
        return std::nullopt;
    text.pop_back();
    if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20; }) ||
        !text::IsWellFormedUtf16(text))
        return std::nullopt;
    return text;
}

void AppendHex(std::string& out, std::string prefix, const std::vector<BYTE>& data) {
    std::size_t column = prefix.size();
    out += prefix;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::string piece = fmt::format("{:02x}{}", data[i], i + 1 < data.size() ? "," : "");
        if (column + piece.size() > kLineWidth) {
            out += "\\\n  ";
            column = 2;
        }
        out += piece;
        column += piece.size();
    }
    out += '\n';
}

void AppendValue(std::string& out, const Value& value) {
    const std::string name =
        value.name.empty() ? std::string("@") : fmt::format("\"{}\"", Escape(value.name));
    if (auto text = QuotableText(value)) {
        out += fmt::format("{}=\"{}\"\n", name, Escape(*text));
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD n = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                  static_cast<DWORD>(value.data[3]) << 24;
        out += fmt::format("{}=dword:{:08x}\n", name, n);
    } else if (value.type == REG_BINARY) {
        AppendHex(out, name + "=hex:", value.data);
    } else {
        AppendHex(out, fmt::format("{}=hex({:x}):", name, value.type), value.data);
    }
}

void AppendKey(std::string& out, const std::string& path, const Node& node, bool root) {
    if (!root || !node.Values().empty()) {
        out += fmt::format("[{}]\n", path);
        for (const auto& value : node.Values())
            AppendValue(out, value);
        out += '\n';
    }
    for (const auto& [folded, child] : node.Subkeys())
        AppendKey(out, path + "\\" + text::ToUtf8(child->Name()), *child, false);
}

} // namespace

std::string FormatRegFile(const Tree& tree) {
    std::string out(kHeader);
    out += "\n\n";
    for (const Node* root : tree.Roots())
        AppendKey(out, text::ToUtf8(root->Name()), *root, true);
    return out;
}

} // namespace mvr::registry
