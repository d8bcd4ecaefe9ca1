// Writing a changed tree back into the file it was read from: the lines of values and
// keys that changed are replaced, removed or added, and every other line is kept as it
// stands, so the operator's comments and order survive and a diff shows only the change.
#include "platform/registry/regfile.h"

#include "platform/registry/registry.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace mvr::registry {
namespace {

// An empty line also counts as blank, since all_of holds when there are no characters.
bool IsBlank(std::u16string_view line) {
    return std::all_of(line.begin(), line.end(),
                       [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; });
}

// Two keys match when they hold the same values (name, type and bytes) and the same subkeys,
// compared recursively; the order of values is not compared. Both subkey maps are ordered by
// folded name, so they are walked side by side. Checking the counts first keeps theirs from
// running past b's end.
bool SameKey(const Node& a, const Node& b) {
    if (a.Values().size() != b.Values().size() || a.SubkeyCount() != b.SubkeyCount())
        return false;
    for (const auto& value : a.Values()) {
        const Value* other = b.FindValue(value.name);
        if (!other || other->type != value.type || other->data != value.data)
            return false;
    }
    auto theirs = b.Subkeys().begin();
    for (const auto& [folded, child] : a.Subkeys()) {
        if (folded != theirs->first || !SameKey(*child, *theirs->second))
            return false;
        ++theirs;
    }
    return true;
}

// Names compare without case: the file's spelling wins when it was read back.
bool SameContents(const Tree& a, const Tree& b) {
    // A root missing from one tree is compared as a key with no values or subkeys, so an empty
    // root on one side and an absent one on the other still match. Checking in both directions
    // catches roots that only one tree has.
    static const Node empty(u"");
    auto check = [](const Tree& x, const Tree& y) {
        for (const Node* root : x.Roots()) {
            const Node* other = y.Root(root->Name());
            if (!SameKey(*root, other ? *other : empty))
                return false;
        }
        return true;
    };
    return check(a, b) && check(b, a);
}

} // namespace

// Records edits against the file's lines instead of building text as it goes. dropped_ flags lines
// to leave out, replaced_ maps a value's line to its new lines, and inserts_ maps a line index to
// lines written just before that line. Assemble then walks the original lines once. Positions come
// from the old tree's placed indices into the file's sections and values.
class Patcher {
public:
    Patcher(const RegFile& file, const Tree& next)
        : file_(file), next_(next), dropped_(file.lines_.size(), false) {}

    // The file's new text; a failure other than ERROR_NO_UNICODE_TRANSLATION means the
    // change could not be placed and the file is to be written whole.
    DWORD Run(std::u16string& text) {
        // Each root of the new tree is either compared with the same root of the old tree or, when
        // it is new, written in full. folded carries the path's folded names and above carries the
        // old ancestors; both grow and shrink as Diff descends.
        const Tree& old = file_.tree_;
        for (const Node* root : next_.Roots()) {
            std::vector<std::u16string> folded{Fold(root->Name())};
            std::vector<const Node*> above;
            if (const Node* before = old.Root(root->Name())) {
                if (DWORD error = Diff(*before, *root, root->Name(), folded, above))
                    return error;
            } else if (DWORD error = AddKey(*root, root->Name(), true, folded, above)) {
                return error;
            }
        }
        // A root gone from the new tree loses all its sections, including those of every key below
        // it.
        for (const Node* root : old.Roots())
            if (!next_.Root(root->Name()))
                Drop(*root);
        text = Assemble();
        return ERROR_SUCCESS;
    }

private:
    // values are written first, so they join the section that ends at this point. Each entry of
    // sections is a whole section with its [key] line, which Assemble sets off with blank lines.
    struct Insertion {
        std::vector<std::u16string> values;
        std::vector<std::vector<std::u16string>> sections;
    };

    const SectionPlace& SectionAt(std::uint32_t i) const { return file_.sections_[i]; }
    const ValuePlace& ValueAt(std::uint32_t i) const { return file_.values_[i]; }

    // The range is half-open: it marks lines from through to-1, so a place's end is the line after
    // its last one.
    void DropLines(std::uint32_t from, std::uint32_t to) {
        std::fill(dropped_.begin() + from, dropped_.begin() + to, true);
    }

    DWORD Diff(const Node& old, const Node& now, const std::u16string& path,
               std::vector<std::u16string>& folded, std::vector<const Node*>& above) {
        std::vector<std::u16string> added;
        for (const auto& value : old.Values()) {
            const Value* kept = now.FindValue(value.name);
            if (!kept) {
                // A value written more than once is reached through each placement's previous
                // link, and all of those placements are dropped, not only the last.
                for (auto p = value.placed; p != kNowhere; p = ValueAt(p).previous)
                    DropLines(ValueAt(p).first, ValueAt(p).end);
            } else if (kept->type != value.type || kept->data != value.data) {
                // A changed value with no place in the file cannot be edited in place. Since this
                // error is not 1113, Rewrite writes the whole file instead.
                if (value.placed == kNowhere)
                    return ERROR_INVALID_DATA;
                const ValuePlace& place = ValueAt(value.placed);
                std::vector<std::u16string> lines;
                if (DWORD error = FormatValue(*kept, file_.regedit4_, lines))
                    return error;
                // Only the placement that value.placed names is rewritten: its line is replaced by
                // the new lines and its following lines up to end are dropped. Lines from
                // place.first up to place.line are kept, and so are placements earlier on the
                // previous chain.
                replaced_[place.line] = std::move(lines);
                DropLines(place.line + 1, place.end);
            }
        }
        // Values new to the key are gathered in the new tree's order and written together.
        for (const auto& value : now.Values())
            if (!old.FindValue(value.name))
                if (DWORD error = FormatValue(value, file_.regedit4_, added))
                    return error;
        if (!added.empty()) {
            // When the key has a section, the new values go at content_end of the section that
            // placed names, so they become part of it.
            if (old.placed != kNowhere) {
                auto& insertion = inserts_[SectionAt(old.placed).content_end];
                insertion.values.insert(insertion.values.end(), added.begin(), added.end());
            } else {
                // A key that only its subkeys' sections brought about gets its own section
                // just before theirs.
                added.insert(added.begin(), u"[" + path + u"]");
                // Example: if the file has only [HKEY_LOCAL_MACHINE\A\B], key A has no section, so
                // a value added to A gets a new [HKEY_LOCAL_MACHINE\A] section at the first line
                // of the B section.
                auto first = FirstBelow(old);
                auto at =
                    first != kNowhere ? SectionAt(first).first : PlaceForNewKey(folded, above);
                inserts_[at].sections.push_back(std::move(added));
            }
        }
        // old joins above only after its own values are placed, so the new subkeys below it see it
        // as their nearest ancestor. It is popped before returning so that siblings see the right
        // chain.
        above.push_back(&old);
        // Both subkey maps are ordered by folded name, so one pass merges them. New names that
        // sort before the current old one are added; an old name the new tree lacks is dropped
        // along with everything below it; a shared name is compared recursively.
        auto theirs = now.Subkeys().begin();
        for (const auto& [name, child] : old.Subkeys()) {
            for (; theirs != now.Subkeys().end() && theirs->first < name; ++theirs)
                if (DWORD error = AddBelow(*theirs, path, folded, above))
                    return error;
            if (theirs == now.Subkeys().end() || theirs->first != name) {
                Drop(*child);
                continue;
            }
            folded.push_back(name);
            DWORD error =
                Diff(*child, *theirs->second, path + u"\\" + theirs->second->Name(), folded, above);
            folded.pop_back();
            if (error)
                return error;
            ++theirs;
        }
        // New subkeys that sort after every old one.
        for (; theirs != now.Subkeys().end(); ++theirs)
            if (DWORD error = AddBelow(*theirs, path, folded, above))
                return error;
        above.pop_back();
        return ERROR_SUCCESS;
    }

    // The new subkey's folded name stays on folded for the whole call, so PlaceForNewKey can match
    // [-key] lines against the full path.
    DWORD AddBelow(const Node::Children::value_type& child, const std::u16string& path,
                   std::vector<std::u16string>& folded, std::vector<const Node*>& above) {
        folded.push_back(child.first);
        DWORD error =
            AddKey(*child.second, path + u"\\" + child.second->Name(), false, folded, above);
        folded.pop_back();
        return error;
    }

    // FormatKey gives the new key's own section and the sections of its subkeys. All of them go at
    // one insertion point, in the order FormatKey returns them. An empty result leaves the file
    // untouched.
    DWORD AddKey(const Node& node, const std::u16string& path, bool root,
                 const std::vector<std::u16string>& folded, const std::vector<const Node*>& above) {
        std::vector<std::vector<std::u16string>> sections;
        if (DWORD error = FormatKey(path, node, root, file_.regedit4_, sections))
            return error;
        if (sections.empty())
            return ERROR_SUCCESS;
        auto& insertion = inserts_[PlaceForNewKey(folded, above)];
        for (auto& section : sections)
            insertion.sections.push_back(std::move(section));
        return ERROR_SUCCESS;
    }

    // Every section of the key and of the keys below it.
    void Drop(const Node& node) {
        // A key may have several sections; placed together with the previous links reaches every
        // one of them.
        for (auto s = node.placed; s != kNowhere; s = SectionAt(s).previous)
            DropLines(SectionAt(s).first, SectionAt(s).end);
        for (const auto& [name, child] : node.Subkeys())
            Drop(*child);
    }

    // A new key goes after the last section of its nearest ancestor's family that the
    // file has, and after every [-key] line that would remove it again.
    std::uint32_t PlaceForNewKey(const std::vector<std::u16string>& folded,
                                 const std::vector<const Node*>& above) {
        // If no ancestor's family has a section in the file, the new key goes at the end of the
        // file. Otherwise the nearest ancestor with a section wins over those further up.
        auto at = static_cast<std::uint32_t>(file_.lines_.size());
        for (auto it = above.rbegin(); it != above.rend(); ++it) {
            auto last = LastBelow(**it);
            if (last != kNowhere) {
                at = SectionAt(last).content_end;
                break;
            }
        }
        for (const auto& removal : file_.removals_)
            if (removal.path.size() <= folded.size() &&
                std::equal(removal.path.begin(), removal.path.end(), folded.begin()))
                at = std::max(at, removal.line + 1);
        return at;
    }

    // The section of the key or a key below it that comes last (first) in the file.
    std::uint32_t LastBelow(const Node& node) { return Extreme(node, last_, true); }
    std::uint32_t FirstBelow(const Node& node) { return Extreme(node, first_, false); }

    // Results are memoized per node in first_ or last_. The old tree does not change while a
    // Patcher runs, so a result computed once stays right. better compares sections by key_line,
    // and kNowhere loses to any real section. The result is kNowhere only when neither the key nor
    // anything below it has a section.
    std::uint32_t Extreme(const Node& node, std::unordered_map<const Node*, std::uint32_t>& memo,
                          bool last) {
        if (auto it = memo.find(&node); it != memo.end())
            return it->second;
        auto better = [&](std::uint32_t a, std::uint32_t b) {
            if (a == kNowhere || b == kNowhere)
                return a == kNowhere ? b : a;
            bool a_later = SectionAt(a).key_line > SectionAt(b).key_line;
            return a_later == last ? a : b;
        };
        std::uint32_t best = kNowhere;
        for (auto s = node.placed; s != kNowhere; s = SectionAt(s).previous)
            best = better(best, s);
        for (const auto& [name, child] : node.Subkeys())
            best = better(best, Extreme(*child, memo, last));
        memo.emplace(&node, best);
        return best;
    }

    std::u16string Assemble() const {
        // Lines that the Patcher writes get the file's own line end. Lines taken from the file
        // keep their '\r' and get only '\n'.
        const std::u16string_view newline = file_.crlf_ ? u"\r\n" : u"\n";
        const std::size_t count = file_.lines_.size();
        std::u16string out;
        out.reserve(file_.text_.size() + 256);
        bool open = false; // the last line written has no line end yet
        bool blank = true;
        // put records whether the last line written was blank, which decides whether an inserted
        // section needs a blank line before it.
        auto put = [&](std::u16string_view line, bool own_line_end) {
            // A line left open at the end of the file gets its line end only once something
            // follows it. A trailing '\r' means it already holds the first half of a CRLF.
            if (open)
                out += out.ends_with(u'\r') ? u"\n" : newline;
            out += line;
            open = false;
            if (own_line_end)
                out += u'\n'; // the line keeps its own '\r'
            else
                out += newline;
            blank = IsBlank(line);
        };
        // Tells whether the next line to be written from the file is blank. A replaced line counts
        // as not blank, and reaching the end counts as blank, so no blank line is added at the end
        // of the file.
        auto next_blank = [&](std::size_t from) {
            for (std::size_t i = from; i < count; ++i)
                if (!dropped_[i])
                    return !replaced_.contains(static_cast<std::uint32_t>(i)) &&
                           IsBlank(file_.Line(i));
            return true;
        };
        auto insert = [&](std::size_t at) {
            auto it = inserts_.find(static_cast<std::uint32_t>(at));
            if (it == inserts_.end())
                return;
            for (const auto& line : it->second.values)
                put(line, false);
            // Each inserted section gets a blank line before it unless the last line written was
            // blank. After the last section, a blank line is added unless a blank line or the end
            // of the file follows.
            for (const auto& section : it->second.sections) {
                if (!blank)
                    put(u"", false);
                for (const auto& line : section)
                    put(line, false);
            }
            if (!it->second.sections.empty() && !next_blank(at))
                put(u"", false);
        };
        for (std::size_t i = 0; i < count; ++i) {
            // Insertions at i are written before the dropped check, so one placed at a dropped
            // line still appears.
            insert(i);
            if (dropped_[i])
                continue;
            if (auto it = replaced_.find(static_cast<std::uint32_t>(i)); it != replaced_.end()) {
                for (const auto& line : it->second)
                    put(line, false);
                continue;
            }
            // When the file's last line had no line end, its '\n' is taken back and open is set.
            // The file then still ends without a line end, unless an insertion at count follows.
            bool last_without_end = i + 1 == count && !file_.ends_with_newline_;
            if (last_without_end) {
                put(file_.Line(i), true);
                out.pop_back();
                open = true;
            } else {
                put(file_.Line(i), true);
            }
        }
        // Insertions at count go after the last line; these are the keys placed at the end of the
        // file.
        insert(count);
        return out;
    }

    const RegFile& file_;
    const Tree& next_;
    std::vector<bool> dropped_;
    std::map<std::uint32_t, std::vector<std::u16string>> replaced_;
    std::map<std::uint32_t, Insertion> inserts_;
    // Memos of Extreme for FirstBelow and LastBelow, keyed by nodes of the old tree.
    std::unordered_map<const Node*, std::uint32_t> first_;
    std::unordered_map<const Node*, std::uint32_t> last_;
};

namespace {

// The whole file written afresh, in the encoding and line ends given.
DWORD FormatWhole(const Tree& tree, bool regedit4, bool crlf, std::u16string& text) {
    // Writes the header, a blank line, and then each section followed by a blank line. The header
    // is the word REGEDIT4 for an 8-bit file and kHeader otherwise.
    const std::u16string_view newline = crlf ? u"\r\n" : u"\n";
    text = regedit4 ? u"REGEDIT4" : std::u16string(kHeader.begin(), kHeader.end());
    text += newline;
    text += newline;
    std::vector<std::vector<std::u16string>> sections;
    for (const Node* root : tree.Roots())
        if (DWORD error = FormatKey(root->Name(), *root, true, regedit4, sections))
            return error;
    for (const auto& section : sections) {
        for (const auto& line : section) {
            text += line;
            text += newline;
        }
        text += newline;
    }
    return ERROR_SUCCESS;
}

// EncodeFile gives no result when the encoding cannot hold the text, and that becomes
// ERROR_NO_UNICODE_TRANSLATION.
DWORD Encode(const std::u16string& text, Encoding encoding, std::string& bytes) {
    auto encoded = EncodeFile(text, encoding);
    if (!encoded)
        return ERROR_NO_UNICODE_TRANSLATION;
    bytes = *std::move(encoded);
    return ERROR_SUCCESS;
}

} // namespace

// The file's lines are patched only when the file had a header. If there is no header, if patching
// fails, or if the patched result does not read back as next, the whole file is written afresh.
// Either result is parsed again into reread and checked against next.
DWORD RegFile::Rewrite(const Tree& next, std::string& bytes, RegFile& reread) const {
    std::u16string text;
    if (has_header_) {
        DWORD error = Patcher(*this, next).Run(text);
        // This error is returned at once, without falling back to writing the whole file.
        if (error == ERROR_NO_UNICODE_TRANSLATION)
            return error;
        if (error == ERROR_SUCCESS) {
            if (DWORD encode_error = Encode(text, encoding_, bytes))
                return encode_error;
            reread = Parse(bytes);
            if (reread.errors_.empty() && SameContents(reread.tree_, next))
                return ERROR_SUCCESS;
        }
        // Not expected: the change could not be placed among the file's lines. The file
        // is written whole rather than wrong.
        std::fprintf(stderr, "registry: the change could not be placed among the file's "
                             "lines; the file is written anew, without its comments\n");
    }
    if (DWORD error = FormatWhole(next, regedit4_, crlf_, text))
        return error;
    if (DWORD error = Encode(text, encoding_, bytes))
        return error;
    reread = Parse(bytes);
    // Store::Write returns on this error before it replaces the file.
    if (!reread.errors_.empty() || !SameContents(reread.tree_, next))
        return ERROR_CANTWRITE;
    return ERROR_SUCCESS;
}

} // namespace mvr::registry
