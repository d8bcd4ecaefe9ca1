// The one-line form of an event-log entry: escaping, formatting and parsing.
#include "platform/eventlog/eventlog.h"

#include "platform/time/filetime.h"

#include <array>
#include <charconv>
#include <fstream>

namespace mvr::eventlog {
namespace {

struct TypeNameRow {
    WORD type;
    const char* name;
};
// TypeName searches this table linearly, so the order of the rows does not matter, but each type
// value must appear once.
constexpr std::array<TypeNameRow, 6> kTypeNames{{
    {EVENTLOG_SUCCESS, "SUCCESS"},
    {EVENTLOG_ERROR_TYPE, "ERROR"},
    {EVENTLOG_WARNING_TYPE, "WARNING"},
    {EVENTLOG_INFORMATION_TYPE, "INFORMATION"},
    {EVENTLOG_AUDIT_SUCCESS, "AUDIT_SUCCESS"},
    {EVENTLOG_AUDIT_FAILURE, "AUDIT_FAILURE"},
}};

constexpr char kHex[] = "0123456789ABCDEF";

// Both letter cases are accepted, although Escape only writes upper case.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// GetSystemTime gives UTC; the text has a fixed 24 characters, well within the buffer.
std::string NowText() {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour},
                  unsigned{st.wMinute}, unsigned{st.wSecond}, unsigned{st.wMilliseconds});
    return buffer.data();
}

// Splits at the first blank; without one, the whole rest is the field and rest becomes empty. "a b
// c" gives "a" and leaves "b c"; two blanks in a row give an empty field, which ParseLine rejects.
std::string_view NextField(std::string_view& rest) {
    const std::size_t blank = rest.find(' ');
    const std::string_view field = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    return field;
}

} // namespace

const char* TypeName(WORD type) {
    for (const auto& row : kTypeNames)
        if (row.type == type)
            return row.name;
    return nullptr;
}

// Bytes from 0x80 upward pass unchanged, so UTF-8 sequences survive. Blanks are escaped only when
// blank_escaped is set: ' ' becomes "\x20" in source and user fields.
std::string Escape(std::string_view text, bool blank_escaped) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            out += "\\\\";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (u < 0x20 || u == 0x7F || (blank_escaped && c == ' ')) {
            out += "\\x";
            // High nibble, then low nibble: 0x1B becomes "\x1B".
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // i points at the 'x', so both digits must lie before the end; without two hex digits,
            // "\x" is kept and the characters that follow are read as ordinary text.
            if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
                out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        default:
            out += c; // "\\" and anything else written escaped
        }
    }
    return out;
}

std::string FormatLine(const Entry& entry) {
    std::array<char, 16> id{};
    // 255 prints as "0x000000FF", the ten characters ParseLine requires.
    std::snprintf(id.data(), id.size(), "0x%08X", static_cast<unsigned>(entry.event_id));
    std::string line = entry.time.empty() ? NowText() : entry.time;
    line += ' ';
    line += Escape(entry.source, true);
    line += ' ';
    line += entry.type;
    line += ' ';
    line += id.data();
    line += ' ';
    line += entry.user.empty() ? std::string("-") : Escape(entry.user, true);
    line += ' ';
    // The text is the last field and takes the rest of the line, so its blanks need no escape.
    line += Escape(entry.text, false);
    return line;
}

// Fields are taken in order; whatever follows the user field is the text, blanks included. Each
// field must be non-empty, and the id must be "0x" plus eight characters.
std::optional<Entry> ParseLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    Entry entry;
    std::string_view rest = line;
    entry.time = std::string(NextField(rest));
    entry.source = Unescape(NextField(rest));
    entry.type = std::string(NextField(rest));
    const std::string_view id = NextField(rest);
    const std::string_view user = NextField(rest);
    if (entry.time.empty() || entry.source.empty() || entry.type.empty() || id.size() != 10 ||
        !id.starts_with("0x") || user.empty())
        return std::nullopt;
    const auto [end, ec] =
        std::from_chars(id.data() + 2, id.data() + id.size(), entry.event_id, 16);
    // The end check rejects ids that from_chars only partly reads, such as "0x12G45678".
    if (ec != std::errc() || end != id.data() + id.size())
        return std::nullopt;
    entry.user = user == "-" ? std::string() : Unescape(user);
    entry.text = Unescape(rest);
    return entry;
}

// A file that cannot be opened gives an empty vector, because the first getline already fails.
std::vector<Entry> ReadEntries(const std::string& path) {
    std::vector<Entry> entries;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (auto entry = ParseLine(line))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace mvr::eventlog
