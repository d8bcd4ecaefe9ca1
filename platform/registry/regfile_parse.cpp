/*
 * Reads an export into a RegFile in one pass. The bytes are decoded and split into line spans, and
 * the header is checked. Each line is then classified as blank, comment, key line or value line. A
 * key line opens a section, reusing the previous section's key or its parent when the path allows;
 * [-key] lines remove keys from the tree. Value lines, with their hex continuations joined, set or
 * remove values on the current key. Every section and value line is recorded with its leading
 * comments and with the earlier place of the same key or value, linked through the node's or
 * value's placed field. A bad line is reported and skipped, and reading goes on.
 */
#include "platform/registry/regfile.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace mvr::registry {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Only a trailing '\r' is stripped, so CRLF lines trim like LF lines.
std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == u'\r'))
        s.remove_suffix(1);
    return s;
}

// The prefix compares with SameName, so HEX: and Dword: are accepted.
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
        // At most eight digits reach this loop for any caller here, so n never loses bits; "1a"
        // gives 0x1a.
        n = (n << 4) | static_cast<DWORD>(d);
    }
    return n;
}

// Text becomes UTF-16LE with a terminating NUL: "ab" gives 61 00 62 00 00 00.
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

// Reads "..." with \\ and \" escapes from the front of s into out (a buffer used again
// and again, to spare an allocation per line); the rest stays in s.
bool TakeQuoted(std::u16string_view& s, std::u16string& out) {
    out.clear();
    if (s.empty() || s.front() != u'"')
        return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c == u'"') {
            s.remove_prefix(i + 1);
            return true;
        }
        // "C:\\dir" and "C:\dir" both read as C:\dir, since \d is no escape.
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"'))
            c = s[++i];
        out.push_back(c); // any other backslash stands for itself
    }
    // On a missing closing quote, s is left as it was.
    return false;
}

} // namespace

class Parser {
public:
    // The parser fills the RegFile's tree and error list in place.
    explicit Parser(RegFile& file) : file_(file), tree_(file.tree_), errors_(file.errors_) {}

    void Run(std::string_view bytes) {
        bool cut_unit = false;
        file_.text_ = DecodeFile(bytes, file_.encoding_, cut_unit);
        if (cut_unit)
            errors_.push_back("the UTF-16 text ends in half a character");
        // Line starts are kept as 32-bit offsets, and kNowhere marks an absent line, so the text
        // must stay below it.
        if (file_.text_.size() >= kNowhere) {
            errors_.push_back("the file is too large");
            return;
        }
        SplitLines();
        // Blank lines may precede the header. With no header, the line is reported but not
        // skipped, and it is read as content.
        std::size_t i = SkipBlank(0);
        if (i < lines_) {
            auto first = Trim(Line(i));
            if (first == kHeader5 || first == kHeader4) {
                file_.has_header_ = true;
                file_.regedit4_ = first == kHeader4;
                ++i;
            } else {
                Error(i, "the file does not start with \"Windows Registry Editor Version 5.00\"");
            }
        }
        while (i < lines_)
            i = ParseLine(i);
        // Closes the last open section at the line count.
        EndSection(static_cast<std::uint32_t>(lines_));
        tree_.Finish();
    }

private:
    std::u16string_view Line(std::size_t i) const { return file_.Line(i); }

    void SplitLines() {
        const std::u16string& text = file_.text_;
        file_.lines_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n')) +
                             1);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find(u'\n', start);
            // Spans exclude the '\n' but keep any '\r'. A text ending in '\n' gets no empty last
            // span: "a\nb\n" gives two spans.
            auto length = (end == std::u16string::npos ? text.size() : end) - start;
            file_.lines_.push_back(
                {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length)});
            if (end == std::u16string::npos)
                break;
            start = end + 1;
        }
        lines_ = file_.lines_.size();
        file_.ends_with_newline_ = text.empty() || text.back() == u'\n';
        // Line ends are judged from the first line only, and only when a '\n' follows it.
        file_.crlf_ = lines_ > 0 && file_.lines_[0].start + file_.lines_[0].length < text.size() &&
                      Line(0).ends_with(u'\r');
        last_content_ = lines_;
        // last_content_ becomes the last non-blank line, or stays lines_ when every line is blank.
        for (std::size_t k = lines_; k-- > 0;)
            if (!Trim(Line(k)).empty()) {
                last_content_ = k;
                break;
            }
    }

    std::size_t SkipBlank(std::size_t i) const {
        while (i < lines_ && Trim(Line(i)).empty())
            ++i;
        return i;
    }

    // True for the last line of a file that does not end in a line end: a file cut short
    // ends so, and only a line that is plainly whole is taken from it.
    bool MayBeCut(std::size_t line) const {
        return line + 1 == lines_ && !file_.ends_with_newline_;
    }

    void Error(std::size_t line, std::string_view what) {
        errors_.push_back(fmt::format("line {}: {}", line + 1, what));
    }

    // The comment lines just above line i belong to it.
    std::uint32_t TakeFirst(std::size_t i) {
        // With no comments pending, the item starts at its own line.
        auto first = comments_ != kNowhere ? comments_ : static_cast<std::uint32_t>(i);
        comments_ = kNowhere;
        return first;
    }

    void EndSection(std::uint32_t end) {
        if (section_ != kNowhere)
            file_.sections_[section_].end = end;
        section_ = kNowhere;
    }

    std::size_t ParseLine(std::size_t i) {
        auto line = Trim(Line(i));
        if (line.empty()) {
            // A blank line breaks the run of comments, so comments followed by a blank line belong
            // to nothing.
            comments_ = kNowhere;
            return i + 1;
        }
        if (line.front() == u';') {
            if (comments_ == kNowhere)
                comments_ = static_cast<std::uint32_t>(i);
            return i + 1;
        }
        if (line.front() == u'[') {
            Section(i, line);
            return i + 1;
        }
        if (line.front() == u'"' || line.front() == u'@')
            return ValueLine(i);
        // An unknown line also breaks the comment run.
        comments_ = kNowhere;
        Error(i, "not a key, a value or a comment");
        return i + 1;
    }

    void Section(std::size_t i, std::u16string_view line) {
        auto first = TakeFirst(i);
        // The previous section ends where this one's comments begin, so those comments are not
        // counted in it.
        EndSection(first);
        // Cleared first, so values under a key line that fails are reported as outside any key.
        key_ = nullptr;
        // The last ] closes the path, so a ] inside a key name stays in the name.
        auto close = line.rfind(u']');
        if (close == std::u16string_view::npos) {
            Error(i, "a key line without its closing ]");
            return;
        }
        auto path = line.substr(1, close - 1);
        bool remove = !path.empty() && path.front() == u'-';
        if (remove)
            path.remove_prefix(1);
        // A removal always walks from the root through SplitPath, never through the remembered
        // keys.
        if (!remove) {
            if (Node* node = Sibling(path)) {
                Opened(i, first, node);
                return;
            }
        }
        auto parts = SplitPath(i, path);
        if (parts.empty())
            return;
        Node* node = &tree_.RootOrAdd(parts.front());
        if (remove) {
            // Forgets the remembered keys, so the next key line is resolved from its root and not
            // through nodes this removal may have taken out.
            recent_ = parent_ = {};
            Remove(*node, std::span(parts).subspan(1));
            for (auto& part : parts)
                part = Fold(part);
            file_.removals_.push_back({static_cast<std::uint32_t>(i), std::move(parts)});
            return;
        }
        Node* parent = nullptr;
        for (std::size_t k = 1; k < parts.size(); ++k) {
            parent = node;
            node = &node->SubkeyOrAdd(parts[k]);
        }
        // The trailing backslash goes so that rfind finds the last real separator. Example:
        // [HKEY_LOCAL_MACHINE\Software\A] leaves recent_ at A with depth 2, and parent_ at
        // HKEY_LOCAL_MACHINE\Software with depth 1. A key directly under a root leaves parent_
        // empty.
        if (path.ends_with(u'\\'))
            path.remove_suffix(1);
        auto sep = path.rfind(u'\\');
        parent_ = parent ? Recent{path.substr(0, sep), parent, parts.size() - 2} : Recent{};
        recent_ = {path, node, parts.size() - 1};
        Opened(i, first, node);
    }

    void Opened(std::size_t i, std::uint32_t first, Node* node) {
        key_ = node;
        section_ = static_cast<std::uint32_t>(file_.sections_.size());
        auto at = static_cast<std::uint32_t>(i);
        // A new section ends after its key line until values extend it. previous links it to the
        // key's last section, and node->placed then points at this one.
        file_.sections_.push_back({first, at, at + 1, kNowhere, node->placed});
        node->placed = section_;
    }

    // Sections of an export follow each other as parent and child or as siblings: such a
    // key is found from the one before without walking its path from the root.
    Node* Sibling(std::u16string_view path) {
        // Example: after [...\A], the line [...\A\B] matches recent_ and becomes its child, and A
        // moves to parent_. Then [...\A\C] matches parent_ as a sibling. A path spelled
        // differently, an invalid name or too deep a key returns null, and the full walk in
        // SplitPath handles or reports it.
        auto sep = path.rfind(u'\\');
        if (sep == std::u16string_view::npos || !recent_.node)
            return nullptr;
        auto above = path.substr(0, sep);
        auto name = path.substr(sep + 1);
        const Recent* base = SameName(above, recent_.path)   ? &recent_
                             : SameName(above, parent_.path) ? &parent_
                                                             : nullptr;
        if (!base || !base->node || !IsValidKeyName(name) || base->depth + 1 > kMaxDepth)
            return nullptr;
        Node* node = &base->node->SubkeyOrAdd(name);
        if (base == &recent_)
            parent_ = recent_;
        recent_ = {path, node, base->depth + 1};
        return node;
    }

    static void Remove(Node& root, std::span<const std::u16string> path) {
        // [-Root] clears the whole root but keeps its node.
        if (path.empty()) {
            root.Clear();
            return;
        }
        Node* parent = &root;
        // A missing key along the path leaves the tree unchanged.
        for (std::size_t k = 0; parent && k + 1 < path.size(); ++k)
            parent = parent->Subkey(path[k]);
        if (parent)
            parent->RemoveSubkey(path.back());
    }

    // The canonical root followed by the key names; empty after an error.
    std::vector<std::u16string> SplitPath(std::size_t i, std::u16string_view path) {
        std::vector<std::u16string> parts;
        // One trailing backslash is tolerated. A doubled one yields an empty name, which
        // IsValidKeyName refuses.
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
        // parts counts the root too, hence the + 1.
        if (parts.size() > kMaxDepth + 1) {
            Error(i, "keys nested too deep");
            return {};
        }
        return parts;
    }

    // A hex value's continuation lines joined to its first; false when the file ends or a
    // blank line comes where a continuation was promised.
    bool JoinContinuations(std::size_t i, std::u16string_view rest, std::u16string& joined,
                           std::size_t& next) {
        // The trailing backslash is dropped and the next trimmed line appended, as often as lines
        // end in one: "hex:01,02,\" then "  03" gives "hex:01,02,03". next ends past the last line
        // used.
        joined = rest;
        while (!joined.empty() && joined.back() == u'\\') {
            joined.pop_back();
            if (next >= lines_) {
                Error(i, "the file ends where the hex value was to go on");
                return false;
            }
            auto more = Trim(Line(next));
            if (more.empty()) {
                Error(next, "an empty line where the hex value was to go on");
                return false;
            }
            joined += more;
            ++next;
        }
        return true;
    }

    std::size_t ValueLine(std::size_t i) {
        auto first = TakeFirst(i);
        std::size_t next = i + 1;
        std::u16string_view rest = Trim(Line(i));
        std::u16string& name = name_buffer_;
        name.clear();
        // ParseLine only sends non-empty lines starting with " or @, so front() is safe.
        if (rest.front() == u'@') {
            rest.remove_prefix(1);
        } else if (!TakeQuoted(rest, name)) {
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
        // Only hex data continues, so a text value ending in a backslash is not joined.
        if (StartsWithNoCase(rest, u"hex") && rest.ends_with(u'\\')) {
            if (!JoinContinuations(i, rest, joined, next))
                return next;
            rest = joined;
        }
        // Continuations are joined before this check, so a value outside any key still skips its
        // lines as one.
        if (!key_) {
            Error(i, "a value outside any key");
            return next;
        }
        if (!IsValidValueName(name)) {
            Error(i, "a value name that is too long or holds control characters");
            return next;
        }
        // The section grows to cover this line even when its data turns out bad.
        if (section_ != kNowhere)
            file_.sections_[section_].content_end = static_cast<std::uint32_t>(next);
        if (Value* value = Data(i, next - 1, name, rest)) {
            auto place = static_cast<std::uint32_t>(file_.values_.size());
            file_.values_.push_back({first, static_cast<std::uint32_t>(i),
                                     static_cast<std::uint32_t>(next), value->placed});
            // placed now points at this line, and previous keeps the earlier line, so repeats of a
            // value form a chain from the latest.
            value->placed = place;
        }
        return next;
    }

    // The value the line sets, or null when it removes one or cannot be understood.
    // last is the value's last line.
    Value* Data(std::size_t i, std::size_t last, std::u16string_view name,
                std::u16string_view data) {
        if (data == u"-") {
            // "name"=- records a removal of the value, and no place is kept for it.
            key_->DeleteValueLater(name);
            return nullptr;
        }
        if (!data.empty() && data.front() == u'"') {
            // Anything after the closing quote makes the line an error.
            if (!TakeQuoted(data, text_buffer_) || !Trim(data).empty()) {
                Error(i, "a text value without its closing quote");
                return nullptr;
            }
            return &key_->SetValue(name, REG_SZ, StringBytes(text_buffer_));
        }
        if (StartsWithNoCase(data, u"dword:")) {
            // A hand edit may shorten the number; a file cut short must not pass for one.
            auto n = ParseHexNumber(data.substr(6), 8);
            // On a last line without a line end, dword:0000001 is refused as cut short; with a
            // line end, the same line reads as 1.
            if (!n || (MayBeCut(last) && Trim(data.substr(6)).size() != 8)) {
                Error(i, MayBeCut(last) ? "dword: cut short at the end of the file"
                                        : "dword: needs one to eight hex digits");
                return nullptr;
            }
            std::vector<BYTE> bytes(4);
            // Stored little-endian, the low byte first.
            for (int k = 0; k < 4; ++k)
                bytes[k] = static_cast<BYTE>(*n >> (8 * k));
            return &key_->SetValue(name, REG_DWORD, std::move(bytes));
        }
        if (StartsWithNoCase(data, u"hex"))
            return Hex(i, last, name, data.substr(3));
        Error(i, "a value that is neither \"text\", dword: nor hex:");
        return nullptr;
    }

    Value* Hex(std::size_t i, std::size_t last, std::u16string_view name,
               std::u16string_view data) {
        DWORD type = REG_BINARY;
        // hex(7): gives type 7; a missing ) or a bad number rejects the line.
        if (!data.empty() && data.front() == u'(') {
            auto close = data.find(u')');
            auto n = close == std::u16string_view::npos
                         ? std::nullopt
                         : ParseHexNumber(data.substr(1, close - 1), 8);
            if (!n) {
                Error(i, "hex( needs a type number in hex and a closing )");
                return nullptr;
            }
            type = *n;
            data.remove_prefix(close + 1);
        }
        data = Trim(data);
        if (data.empty() || data.front() != u':') {
            Error(i, "hex without its :");
            return nullptr;
        }
        data = Trim(data.substr(1));
        // Nothing marks the end of a hex value but its line end: on a last line without one
        // the value may have been cut after any byte, or before the first.
        if (MayBeCut(last) || (data.ends_with(u',') && last >= last_content_)) {
            Error(i, "the file ends inside the hex value");
            return nullptr;
        }
        auto bytes = HexBytes(data);
        if (!bytes) {
            Error(i, "hex data must be bytes of two hex digits separated by commas");
            return nullptr;
        }
        if (file_.regedit4_ && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ))
            bytes = WidenAnsi(*bytes); // the older format keeps these texts in 8 bits
        return &key_->SetValue(name, type, *std::move(bytes));
    }

    // One trailing comma is allowed. Each byte takes one or two digits, so "1" reads as 01, while
    // an empty piece as in "01,,02" fails. Data with no digits gives an empty value.
    static std::optional<std::vector<BYTE>> HexBytes(std::u16string_view s) {
        std::vector<BYTE> out;
        out.reserve(s.size() / 3 + 1);
        if (!s.empty() && s.back() == u',')
            s.remove_suffix(1);
        while (!s.empty()) {
            auto comma = s.find(u',');
            auto digits = s.substr(0, comma);
            auto n = ParseHexNumber(digits, 2);
            if (!n)
                return std::nullopt;
            out.push_back(static_cast<BYTE>(*n));
            if (comma == std::u16string_view::npos)
                break;
            s.remove_prefix(comma + 1);
        }
        return out;
    }

    // Each 8-bit byte becomes one UTF-16LE unit via Windows-1252, doubling the length.
    static std::vector<BYTE> WidenAnsi(const std::vector<BYTE>& bytes) {
        std::vector<BYTE> out;
        out.reserve(bytes.size() * 2);
        for (BYTE b : bytes) {
            char16_t c = FromWindows1252(b);
            out.push_back(static_cast<BYTE>(c & 0xFF));
            out.push_back(static_cast<BYTE>(c >> 8));
        }
        return out;
    }

    struct Recent {
        // A view into text_, which outlives the parse.
        std::u16string_view path; // as the file writes it
        Node* node = nullptr;
        std::size_t depth = 0; // keys below the root
    };

    RegFile& file_;
    Tree& tree_;
    std::u16string name_buffer_;
    std::u16string text_buffer_;
    Recent recent_; // the key of the last section
    Recent parent_; // and its parent
    std::vector<std::string>& errors_;
    std::size_t lines_ = 0;
    std::size_t last_content_ = 0;
    Node* key_ = nullptr;
    std::uint32_t section_ = kNowhere;  // the section being read
    std::uint32_t comments_ = kNowhere; // the first of the comment lines just read
};

// Errors never fail the parse; the file holds whatever could be read.
RegFile RegFile::Parse(std::string_view bytes) {
    RegFile file;
    Parser(file).Run(bytes);
    return file;
}

} // namespace mvr::registry
