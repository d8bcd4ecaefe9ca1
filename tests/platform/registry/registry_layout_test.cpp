// Writes into a file an operator keeps by hand: only the lines of what changed change, in
// the file's own encoding and line ends; a file cut short is never taken for whole.
#include "tests/platform/registry/registry_fixture.h"

#include "platform/registry/regfile.h"
#include "platform/text/convert.h"

#include <functional>
#include <map>

namespace mvr::registry::test {
namespace {

// Open asks for KEY_ALL_ACCESS so edits can write through the returned handle.
class LayoutTest : public RegistryTest {
protected:
    static HKEY Open(const char16_t* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        return key;
    }
};

// Keys and values out of order, with comments above keys and values.
constexpr std::string_view kOperatorFile = R"(Windows Registry Editor Version 5.00

; gateway settings
[HKEY_LOCAL_MACHINE\Software\Zarix\Service]
; where the logs go
"LogDirectory"="/var/log"
"Port"=dword:00001f90
"Alpha"="first"

[HKEY_LOCAL_MACHINE\Software\Zarix\Alpha]
"x"="1"

; listeners
[HKEY_LOCAL_MACHINE\Software\Zarix\Service\Listeners]
"Count"=dword:00000002
)";

// Replaces only the first occurrence; a missing pattern is recorded as a failure and the text
// comes back unchanged, so a wrong expectation also fails the later comparison.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Puts a CR before every LF; the input must not already hold CRs.
std::string WithCrlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// ASCII only: writes the FF FE mark, then each byte followed by a zero byte, which is UTF-16LE for
// characters below 0x80.
std::string Utf16(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The expectation is kept as LF ASCII so one text serves every form, encoded the same way as the
// input file.
struct Edit {
    const char* what;
    std::function<void()> apply;
    std::string expected; // as LF text in ASCII
};

TEST_F(LayoutTest, OnlyTheChangedLinesChangeInEachEncoding) {
    const std::string file(kOperatorFile);
    // Each expectation is the operator file with only the lines the edit should touch replaced, so
    // any other change in the rewrite fails the comparison.
    const Edit edits[] = {
        {"a changed value keeps its place and its comment",
         [] {
             HKEY key = Open(u"Software\\Zarix\\Service");
             // The bytes 28 23 00 00 are the little-endian dword 0x2328, written back in place as
             // dword:00002328.
             Set(key, u"Port", REG_DWORD, {0x28, 0x23, 0, 0});
             RegCloseKey(key);
         },
         Replace(file, "dword:00001f90", "dword:00002328")},
        {"a new value goes last in its key's section",
         [] {
             HKEY key = Open(u"Software\\Zarix\\Service");
             Set(key, u"New", REG_SZ, Sz(u"v"));
             RegCloseKey(key);
         },
         Replace(file, "\"Alpha\"=\"first\"\n", "\"Alpha\"=\"first\"\n\"New\"=\"v\"\n")},
        {"a removed value takes its comment along",
         [] {
             HKEY key = Open(u"Software\\Zarix\\Service");
             EXPECT_EQ(RegDeleteValueW(key, u"LogDirectory"), ERROR_SUCCESS);
             RegCloseKey(key);
         },
         Replace(file, "; where the logs go\n\"LogDirectory\"=\"/var/log\"\n", "")},
        {"a new key follows its parent's family",
         [] {
             HKEY key = Create(u"Software\\Zarix\\Service\\Backup");
             Set(key, u"v", REG_SZ, Sz(u"1"));
             RegCloseKey(key);
         },
         file + "\n[HKEY_LOCAL_MACHINE\\Software\\Zarix\\Service\\Backup]\n\"v\"=\"1\"\n"},
        {"a removed key leaves the next key's comment",
         [] { EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\Alpha"), 0); },
         Replace(file, "[HKEY_LOCAL_MACHINE\\Software\\Zarix\\Alpha]\n\"x\"=\"1\"\n\n", "")},
        {"a removed tree takes all its sections",
         [] { EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\Service"), 0); },
         "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Zarix\\Alpha]\n\"x\"=\"1\"\n\n"},
        {"a value for a key that had no section of its own goes above its subkeys",
         [] {
             HKEY key = Open(u"Software\\Zarix");
             Set(key, u"Top", REG_DWORD, {1, 0, 0, 0});
             RegCloseKey(key);
         },
         Replace(file, "; gateway settings\n",
                 "[HKEY_LOCAL_MACHINE\\Software\\Zarix]\n\"Top\"=dword:00000001\n\n"
                 "; gateway settings\n")},
    };
    struct Form {
        const char* name;
        std::function<std::string(std::string_view)> encode;
    };
    // Each form encodes both input and expectation, so every edit is checked in UTF-8, UTF-8 with
    // a BOM, UTF-16 and under the REGEDIT4 header, each with its line ends.
    const Form forms[] = {
        {"UTF-8, LF", [](std::string_view t) { return std::string(t); }},
        {"UTF-8 with BOM, CRLF", [](std::string_view t) { return "\xEF\xBB\xBF" + WithCrlf(t); }},
        {"UTF-16, CRLF", [](std::string_view t) { return Utf16(WithCrlf(t)); }},
        {"REGEDIT4, CRLF",
         [](std::string_view t) {
             return Replace(WithCrlf(t), "Windows Registry Editor Version 5.00", "REGEDIT4");
         }},
    };
    for (const auto& form : forms)
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(form.name) + ": " + edit.what);
            // Every pair starts from a fresh operator file, so edits do not build on each other;
            // the registry must notice the rewritten file.
            WriteFile(form.encode(file));
            edit.apply();
            EXPECT_EQ(ReadFile(), form.encode(edit.expected));
            // The rewritten file must load without errors.
            EXPECT_EQ(LoadErrors(), "");
        }
}

// The file lists Service before Alpha, yet enumeration returns Alpha first.
TEST_F(LayoutTest, EnumerationStaysSortedWhateverTheFileOrder) {
    WriteFile(kOperatorFile);
    HKEY key = Open(u"Software\\Zarix");
    char16_t name[32];
    for (DWORD i = 0; i < 2; ++i) {
        DWORD length = 32;
        ASSERT_EQ(RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(std::u16string(name, length), i == 0 ? u"Alpha" : u"Service");
    }
    RegCloseKey(key);
}

// Files that set a value twice or remove what they set: the change lands where it takes
// effect, and nothing removed comes back.
TEST_F(LayoutTest, RepeatedAndRemovingLinesStayInForce) {
    // The same section appears twice and sets x both times; the later line is the one in force.
    const std::string twice = "Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"1\"\n\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"2\"\n";
    // x is set and then removed, and key B is removed by a [-...] section.
    const std::string removed = "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"1\"\n\"x\"=-\n\n"
                                "[-HKEY_LOCAL_MACHINE\\Software\\A\\B]\n";
    struct Case {
        const char* what;
        const std::string& file;
        std::function<void()> apply;
        std::string expected;
    };
    const Case cases[] = {
        {"a value set twice changes where it is set last", twice,
         [] {
             HKEY key = Open(u"Software\\A");
             Set(key, u"x", REG_SZ, Sz(u"3"));
             RegCloseKey(key);
         },
         Replace(twice, "\"x\"=\"2\"", "\"x\"=\"3\"")},
        {"a value set twice is removed from both places", twice,
         [] {
             HKEY key = Open(u"Software\\A");
             EXPECT_EQ(RegDeleteValueW(key, u"x"), ERROR_SUCCESS);
             RegCloseKey(key);
         },
         Replace(Replace(twice, "\"x\"=\"2\"\n", ""), "\"x\"=\"1\"\n", "")},
        {"a value set again goes after the line that removed it", removed,
         [] {
             HKEY key = Open(u"Software\\A");
             Set(key, u"x", REG_SZ, Sz(u"4"));
             RegCloseKey(key);
         },
         Replace(removed, "\"x\"=-\n", "\"x\"=-\n\"x\"=\"4\"\n")},
        {"a key created again goes after the line that removed it", removed,
         [] { RegCloseKey(Create(u"Software\\A\\B")); },
         removed + "\n[HKEY_LOCAL_MACHINE\\Software\\A\\B]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(c.file);
        c.apply();
        EXPECT_EQ(ReadFile(), c.expected);
    }
}

// The last line has no line end yet counts as whole; a line added after it first gives it a CRLF,
// the line end the file uses.
TEST_F(LayoutTest, LastLineWithoutItsLineEndIsWholeAndGetsOneWhenFollowed) {
    const std::string file = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n\"x\"=dword:00000001";
    WriteFile(file);
    HKEY key = Open(u"Software\\A");
    EXPECT_EQ(LoadErrors(), "");
    Set(key, u"y", REG_SZ, Sz(u"2"));
    EXPECT_EQ(ReadFile(), file + "\r\n\"y\"=\"2\"\r\n");
    RegCloseKey(key);
}

TEST_F(LayoutTest, FileCutShortIsDamagedAndNeverRewritten) {
    // Each tail ends the file inside a line, where a value could still go on, or, in the last,
    // where a continuation line was due.
    const char* const tails[] = {
        "\"v\"=hex:01,02,\\\n",             // cut after a continuation
        "\"v\"=hex:01,02,\\\n  03,",        // cut after a comma
        "\"v\"=hex:01,02,",                 // the same on the first line
        "\"v\"=hex:01,0",                   // half a byte
        "\"v\"=hex:01,02",                  // after a whole byte: the value may go on
        "\"v\"=hex:01,02,\\\n  03",         // the same on a continuation line
        "\"v\"=hex:",                       // before the first byte
        "\"v\"=hex(7):",                    // the same with a type
        "\"v\"=dword:0000",                 // half a number
        "\"v\"=\"text",                     // half a text
        "[HKEY_LOCAL_MACHINE\\Soft",        // half a key
        "\"v\"=hex:01,\\\n\n\"w\"=\"x\"\n", // a continuation that never came
    };
    // Each cut file must report errors, refuse any write with ERROR_REGISTRY_CORRUPT and stay byte
    // for byte as written.
    for (const char* tail : tails) {
        SCOPED_TRACE(tail);
        const std::string file = "Windows Registry Editor Version 5.00\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"1\"\n" +
                                 std::string(tail);
        WriteFile(file);
        EXPECT_NE(LoadErrors(), "");
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\B", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(ReadFile(), file);
    }
}

// A file with a value of each kind, the hex ones on one line and across several.
constexpr std::string_view kEveryKindFile = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Zarix\Service]
@="default"
"LogDirectory"="/var/\"log\""
"Port"=dword:00001f90
"Blob"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\
  18,19,1a,1b
"Path"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00
"List"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00

[HKEY_LOCAL_MACHINE\Software\Zarix\Service\Listeners]
"Count"=dword:00000002
"Raw"=hex:aa,bb,cc,dd
)";

// Every value of the tree as "key\name" -> type and bytes.
using Flat = std::map<std::u16string, std::pair<DWORD, std::vector<BYTE>>>;
// Walks the tree depth first, recording each value under Fold of its key path joined to its name
// by a backslash; the default value's empty name leaves the path with a trailing backslash.
void Flatten(const Node& node, const std::u16string& path, Flat& out) {
    for (const auto& value : node.Values())
        out[Fold(path + u"\\" + value.name)] = {value.type, value.data};
    for (const auto& [name, child] : node.Subkeys())
        Flatten(*child, path + u"\\" + child->Name(), out);
}
// Flattens every root of the parsed contents into one map, each path starting at its root's name.
Flat Values(const RegFile& file) {
    Flat out;
    for (const Node* root : file.Contents().Roots())
        Flatten(*root, root->Name(), out);
    return out;
}

// A file cut at any byte gives each value whole or not at all: a value it does not hold
// whole is an error (which keeps the file from being written over), never a shorter value.
TEST(CutFileTest, EveryCutGivesEachValueWholeOrNotAtAll) {
    const std::string file(kEveryKindFile);
    // In the REGEDIT4 form hex(2) and hex(7) are rewritten to one byte per character, the way
    // eight-bit files store strings.
    const struct {
        const char* what;
        std::string bytes;
    } forms[] = {
        {"UTF-8, LF", file},
        {"UTF-16, CRLF", Utf16(WithCrlf(file))},
        {"REGEDIT4, CRLF",
         Replace(
             Replace(Replace(WithCrlf(file), "Windows Registry Editor Version 5.00", "REGEDIT4"),
                     "hex(2):25,00,54,00,4d,00,50,00,25,00,00,00", "hex(2):25,54,4d,50,25,00"),
             "hex(7):61,00,00,00,62,00,63,00,00,00,00,00", "hex(7):61,00,62,63,00,00")},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        const RegFile whole = RegFile::Parse(form.bytes);
        // front() is evaluated only when the assertion fails, so it never runs on an empty list.
        ASSERT_TRUE(whole.Errors().empty()) << whole.Errors().front();
        const Flat expected = Values(whole);
        // Eight values: the default, LogDirectory, Port, Blob, Path and List in the first key,
        // plus Count and Raw in the second.
        ASSERT_EQ(expected.size(), 8u);
        // Every prefix is parsed, from the empty one at cut 0 to one byte short of the whole.
        for (std::size_t cut = 0; cut < form.bytes.size(); ++cut) {
            const RegFile part = RegFile::Parse(std::string_view(form.bytes).substr(0, cut));
            // A cut file may give fewer values, but each it gives must exist in the whole file
            // with the same type and bytes; a shortened or stray value fails.
            for (const auto& [name, value] : Values(part)) {
                const auto it = expected.find(name);
                ASSERT_TRUE(it != expected.end() && it->second == value)
                    << "cut at " << cut << ": " << mvr::text::ToUtf8(name) << " taken as "
                    << value.second.size() << " bytes, errors: " << part.Errors().size();
            }
        }
    }
}

} // namespace
} // namespace mvr::registry::test
