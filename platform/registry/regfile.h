#pragma once
// The registry export format ("Windows Registry Editor Version 5.00" or REGEDIT4): the
// file as read, line by line, and its meaning as a tree. A write changes only the lines
// whose keys or values changed and keeps everything else as it stands: comments, the
// order of keys and values, the encoding and the line ends.
#include "platform/registry/codepage.h"
#include "platform/registry/registry.h"
#include "platform/registry/tree.h"

#include <string>
#include <string_view>
#include <vector>

namespace mvr::registry {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// A [key] line with what belongs to it, as line numbers (from 0) in the file.
struct SectionPlace {
    std::uint32_t first; // the comment lines just above it, else the key line
    std::uint32_t key_line;
    std::uint32_t content_end; // after its last value line
    std::uint32_t end;         // where the next section (or its comments) begins
    std::uint32_t previous;    // the key's earlier section still in force, or kNowhere
};

// A value line (and its continuation lines).
struct ValuePlace {
    std::uint32_t first; // the comment lines just above it, else the value line
    std::uint32_t line;
    std::uint32_t end;      // after its last continuation line
    std::uint32_t previous; // the value's earlier line still in force, or kNowhere
};

// A [-key] line: nothing of that key written above it survives it.
struct RemovalPlace {
    std::uint32_t line;
    std::vector<std::u16string> path; // folded: the canonical root, then the key names
};

class RegFile {
public:
    // Applies the file's sections to tree as an import does: [-Key] removes a key and all
    // below it, "Name"=- removes a value. Each line that cannot be understood (or that a
    // file cut short left behind) is skipped and described in Errors() ("line 7: ...").
    static RegFile Parse(std::string_view bytes);

    const Tree& Contents() const { return tree_; }
    const std::vector<std::string>& Errors() const { return errors_; }

    // The bytes of this file changed to hold next, and that version read back. Fails
    // with ERROR_NO_UNICODE_TRANSLATION when next holds what the file's encoding cannot.
    DWORD Rewrite(const Tree& next, std::string& bytes, RegFile& reread) const;

private:
    friend class Parser;
    friend class Patcher;

    Tree tree_;
    std::vector<std::string> errors_;
    Encoding encoding_ = Encoding::kUtf8;
    bool crlf_ = false;
    bool regedit4_ = false;
    bool has_header_ = false;
    bool ends_with_newline_ = true;
    struct LineSpan {
        std::uint32_t start;
        std::uint32_t length; // without its '\n'
    };
    std::u16string_view Line(std::size_t i) const {
        return std::u16string_view(text_).substr(lines_[i].start, lines_[i].length);
    }

    std::u16string text_;
    std::vector<LineSpan> lines_;
    std::vector<SectionPlace> sections_;
    std::vector<ValuePlace> values_;
    std::vector<RemovalPlace> removals_;
};

// Lines that write a value ("name"=..., with its continuation lines), without line ends.
// In a REGEDIT4 file texts kept as hex are 8-bit; ERROR_NO_UNICODE_TRANSLATION when the
// value's text does not fit.
DWORD FormatValue(const Value& value, bool regedit4, std::vector<std::u16string>& lines);

// The [key] line, its values' lines and those of every key below, in export order. A root
// gets its key line only when it has values.
DWORD FormatKey(std::u16string_view path, const Node& node, bool root, bool regedit4,
                std::vector<std::vector<std::u16string>>& sections);

} // namespace mvr::registry
