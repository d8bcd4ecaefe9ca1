#include "platform/registry/regfile.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <fmt/format.h>

#include <optional>

namespace mvr::registry {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r'))
        s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Up to max_digits hex digits as a number; nullopt when there are none or too many.
std::optional<DWORD> ParseHexNumber(std::u16string_view s, std::size_t max_digits) {
    s = Trim(s);
    if (s.empty() || s.size() > max_digits)
        return std::nullopt;
    DWORD n = 0;
    for (char16_t c : s) {
        int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        n = (n << 4) | static_cast<DWORD>(d);
    }
    return n;
}

std::u16string Decode(std::string_view bytes, std::vector<std::string>& errors) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0)
            errors.push_back("the UTF-16 text ends in half a character");
        std::u16string text;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8));
        return text;
    }
    // A UTF-16 export that lost its byte-order mark still starts with an ASCII letter.
    bool utf16_without_bom = bytes.size() >= 2 && bytes[0] != 0 && bytes[1] == 0;
    if (utf16_without_bom)
        return Decode(std::string("\xFF\xFE") + std::string(bytes), errors);
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (auto utf8 = text::TryFromUtf8(bytes))
        return *std::move(utf8);
    return text::Widen(bytes); // an 8-bit export
}

std::vector<BYTE> StringBytes(std::u16string_view text) {
    std::vector<BYTE> out;
    out.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Reads "..." with \\ and \" escapes from the front of s; the rest stays in s.
std::optional<std::u16string> TakeQuoted(std::u16string_view& s) {
    if (s.empty() || s.front() != u'"')
        return std::nullopt;
    std::u16string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c == u'"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"'))
            c = s[++i];
        out.push_back(c); // any other backslash stands for itself
    }
    return std::nullopt;
}

class Parser {
public:
    Parser(std::u16string text, Tree& tree, std::vector<std::string>& errors)
        : text_(std::move(text)), tree_(tree), errors_(errors) {
        SplitLines();
    }

    void Run() {
        std::size_t i = SkipBlank(0);
        if (i < lines_.size()) {
            auto first = Trim(lines_[i]);
            if (first == kHeader5) {
                ++i;
            } else if (first == kHeader4) {
                regedit4_ = true;
                ++i;
            } else {
                Error(i, "the file does not start with \"Windows Registry Editor Version 5.00\"");
            }
        }
        while (i < lines_.size())
            i = Line(i);
    }

private:
    void SplitLines() {
        std::u16string_view rest = text_;
        while (!rest.empty()) {
            auto end = rest.find(u'\n');
            lines_.push_back(rest.substr(0, end));
            if (end == std::u16string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }

    std::size_t SkipBlank(std::size_t i) const {
        while (i < lines_.size() && Trim(lines_[i]).empty())
            ++i;
        return i;
    }

    void Error(std::size_t line, std::string_view what) {
        errors_.push_back(fmt::format("line {}: {}", line + 1, what));
    }

    std::size_t Line(std::size_t i) {
        auto line = Trim(lines_[i]);
        if (line.empty() || line.front() == u';')
            return i + 1;
        if (line.front() == u'[') {
            Section(i, line);
            return i + 1;
        }
        if (line.front() == u'"' || line.front() == u'@')
            return ValueLine(i);
        Error(i, "not a key, a value or a comment");
        return i + 1;
    }

    void Section(std::size_t i, std::u16string_view line) {
        key_ = nullptr;
        auto close = line.rfind(u']');
        if (close == std::u16string_view::npos) {
            Error(i, "a key line without its closing ]");
            return;
        }
        auto path = line.substr(1, close - 1);
        bool remove = !path.empty() && path.front() == u'-';
        if (remove)
            path.remove_prefix(1);
        auto parts = SplitPath(i, path);
        if (parts.empty())
            return;
        Node* node = &tree_.RootOrAdd(parts.front());
        if (remove) {
            Remove(*node, std::span(parts).subspan(1));
            return;
        }
        for (std::size_t k = 1; k < parts.size(); ++k)
            node = &node->SubkeyOrAdd(parts[k]);
        key_ = node;
    }

    static void Remove(Node& root, std::span<const std::u16string> path) {
        if (path.empty()) {
            root.Clear();
            return;
        }
        Node* parent = &root;
        for (std::size_t k = 0; parent && k + 1 < path.size(); ++k)
            parent = parent->Subkey(path[k]);
        if (parent)
            parent->RemoveSubkey(path.back());
    }

    // The canonical root followed by the key names; empty after an error.
    std::vector<std::u16string> SplitPath(std::size_t i, std::u16string_view path) {
        std::vector<std::u16string> parts;
        if (!path.empty() && path.back() == u'\\')
            path.remove_suffix(1);
        while (true) {
            auto sep = path.find(u'\\');
            auto part = path.substr(0, sep);
            if (parts.empty()) {
                auto root = Tree::CanonicalRoot(part);
                if (root.empty()) {
                    Error(i, "the key does not start with a root such as HKEY_LOCAL_MACHINE");
                    return {};
                }
                parts.push_back(std::move(root));
            } else if (!IsValidKeyName(part)) {
                Error(i, "a key name that is empty, too long or holds control characters");
                return {};
            } else {
                parts.emplace_back(part);
            }
            if (sep == std::u16string_view::npos)
                break;
            path.remove_prefix(sep + 1);
        }
        if (parts.size() > kMaxDepth + 1) {
            Error(i, "keys nested too deep");
            return {};
        }
        return parts;
    }

    std::size_t ValueLine(std::size_t i) {
        std::size_t next = i + 1;
        std::u16string_view rest = Trim(lines_[i]);
        std::u16string name;
        if (rest.front() == u'@') {
            rest.remove_prefix(1);
        } else if (auto quoted = TakeQuoted(rest)) {
            name = *std::move(quoted);
        } else {
            Error(i, "a value name without its closing quote");
            return next;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != u'=') {
            Error(i, "a value name not followed by =");
            return next;
        }
        rest = Trim(rest.substr(1));
        std::u16string joined;
        if (StartsWithNoCase(rest, u"hex") && rest.ends_with(u'\\')) {
            joined = rest;
            while (!joined.empty() && joined.back() == u'\\' && next < lines_.size()) {
                joined.pop_back();
                joined += Trim(lines_[next++]);
            }
            rest = joined;
        }
        if (!key_) {
            Error(i, "a value outside any key");
            return next;
        }
        if (!IsValidValueName(name)) {
            Error(i, "a value name that is too long or holds control characters");
            return next;
        }
        Data(i, name, rest);
        return next;
    }

    void Data(std::size_t i, std::u16string_view name, std::u16string_view data) {
        if (data == u"-") {
            key_->DeleteValue(name);
            return;
        }
        if (!data.empty() && data.front() == u'"') {
            auto text = TakeQuoted(data);
            if (!text || !Trim(data).empty()) {
                Error(i, "a text value without its closing quote");
                return;
            }
            key_->SetValue(name, REG_SZ, StringBytes(*text));
            return;
        }
        if (StartsWithNoCase(data, u"dword:")) {
            auto n = ParseHexNumber(data.substr(6), 8);
            if (!n) {
                Error(i, "dword: needs one to eight hex digits");
                return;
            }
            std::vector<BYTE> bytes(4);
            for (int k = 0; k < 4; ++k)
                bytes[k] = static_cast<BYTE>(*n >> (8 * k));
            key_->SetValue(name, REG_DWORD, std::move(bytes));
            return;
        }
        if (StartsWithNoCase(data, u"hex")) {
            Hex(i, name, data.substr(3));
            return;
        }
        Error(i, "a value that is neither \"text\", dword: nor hex:");
    }

    void Hex(std::size_t i, std::u16string_view name, std::u16string_view data) {
        DWORD type = REG_BINARY;
        if (!data.empty() && data.front() == u'(') {
            auto close = data.find(u')');
            auto n = close == std::u16string_view::npos
                         ? std::nullopt
                         : ParseHexNumber(data.substr(1, close - 1), 8);
            if (!n) {
                Error(i, "hex( needs a type number in hex and a closing )");
                return;
            }
            type = *n;
            data.remove_prefix(close + 1);
        }
        data = Trim(data);
        if (data.empty() || data.front() != u':') {
            Error(i, "hex without its :");
            return;
        }
        auto bytes = HexBytes(Trim(data.substr(1)));
        if (!bytes) {
            Error(i, "hex data must be bytes of two hex digits separated by commas");
            return;
        }
        if (regedit4_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ))
            bytes = Widen(*bytes); // the older format keeps these texts in 8 bits
        key_->SetValue(name, type, *std::move(bytes));
    }

    static std::optional<std::vector<BYTE>> HexBytes(std::u16string_view s) {
        std::vector<BYTE> out;
        if (!s.empty() && s.back() == u',')
            s.remove_suffix(1);
        while (!s.empty()) {
            auto comma = s.find(u',');
            auto n = ParseHexNumber(s.substr(0, comma), 2);
            if (!n)
                return std::nullopt;
            out.push_back(static_cast<BYTE>(*n));
            if (comma == std::u16string_view::npos)
                break;
            s.remove_prefix(comma + 1);
        }
        return out;
    }

    static std::vector<BYTE> Widen(const std::vector<BYTE>& bytes) {
        std::vector<BYTE> out;
        out.reserve(bytes.size() * 2);
        for (BYTE b : bytes) {
            out.push_back(b);
            out.push_back(0);
        }
        return out;
    }

    std::u16string text_;
    std::vector<std::u16string_view> lines_;
    Tree& tree_;
    std::vector<std::string>& errors_;
    Node* key_ = nullptr;
    bool regedit4_ = false;
};

} // namespace

void ParseRegFile(std::string_view bytes, Tree& tree, std::vector<std::string>& errors) {
    Parser(Decode(bytes, errors), tree, errors).Run();
}

} // namespace mvr::registry
