// The file: hand-edited and Windows-exported files read as written, writes keep every
// value's bytes, and a new file is private to its owner.
#include "tests/platform/registry/registry_fixture.h"

#include <sys/stat.h>

namespace mvr::registry::test {
namespace {

// Adds to the shared fixture a way to reread the current file as if new, plus helpers that open
// keys for reading and compare a list of values by type and exact bytes.
class FileTest : public RegistryTest {
protected:
    // A copy of the file under a new name, read afresh by pointing MVR_REGISTRY at it.
    void ReadAgainFromCopy() {
        // The counter gives each copy in a test its own name (copy1.reg, copy2.reg);
        // std::filesystem::copy_file with default options throws if the target exists, so a reused
        // name would end the test.
        auto copy = dir_ / ("copy" + std::to_string(++copies_) + ".reg");
        std::filesystem::copy_file(path_, copy);
        // Moving path_ makes later ReadFile and WriteFile calls, and the library through
        // MVR_REGISTRY, work on the copy rather than the file written first.
        path_ = copy;
        ::setenv("MVR_REGISTRY", path_.c_str(), 1);
    }

    // EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void; on
    // failure the test goes on with whatever handle the call left.
    static HKEY OpenRead(HKEY root, const char16_t* path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        return key;
    }

    // Lets byte lists be written as int literals such as 0xff; each element is narrowed to BYTE.
    static std::vector<BYTE> Bytes(std::initializer_list<int> list) {
        return std::vector<BYTE>(list.begin(), list.end());
    }

    // One value a test expects: the name passed to Get, the registry type, and the exact bytes
    // including any terminating NULs.
    struct Expected {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    };

    // Checks each listed value in order; values the key holds that are not listed are not
    // examined, so extra values pass.
    static void ExpectValues(HKEY key, const std::vector<Expected>& expected) {
        for (const auto& e : expected) {
            DWORD type = 0;
            std::vector<BYTE> data;
            // The index comes from pointer distance into the vector, so a failure message names
            // the entry that failed.
            SCOPED_TRACE(testing::Message() << "value #" << (&e - expected.data()));
            // ASSERT here stops only this helper, not the test; a missing value skips the rest of
            // the list while the test continues.
            ASSERT_EQ(Get(key, e.name, type, data), ERROR_SUCCESS);
            EXPECT_EQ(type, e.type);
            EXPECT_EQ(data, e.data);
        }
    }

    int copies_ = 0;
};

// Covers each text form the reader must take: escaped backslashes and quotes, a hex dword, the
// default value as @, plain hex, hex(2), hex(7) split by a trailing backslash onto an indented
// line, hex(b), a value set then removed with =-, and a key set then removed with [-...].
constexpr std::string_view kHandEdited = R"(Windows Registry Editor Version 5.00

; the gateway
[HKEY_LOCAL_MACHINE\Software\ZARIX\KOV_Service]
"LogDirectory"="C:\\logs\\"
"Quote"="say \"hi\""
"DataLogSize"=dword:0000000a
@="default"
"Bytes"=hex:01,02,ff
"Expand"=hex(2):25,00,41,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,\
  00,00,00,00
"Big"=hex(b):01,00,00,00,00,00,00,00
"Gone"="x"
"Gone"=-

[HKEY_LOCAL_MACHINE\Software\ZARIX\KOV_Service\CTCI]
"Active"=dword:1

[HKEY_LOCAL_MACHINE\Software\ZARIX\Removed]
"x"="y"

[-HKEY_LOCAL_MACHINE\Software\ZARIX\Removed]

[HKEY_CLASSES_ROOT\CLSID\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\InprocServer32]
@="libBaseJournal.so"
"ThreadingModel"="Free"
)";

TEST_F(FileTest, HandEditedFileReadsAsWritten) {
    WriteFile(kHandEdited);
    HKEY key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service");
    // Dword and hex lines become little-endian bytes; dword:0000000a gives 0a,00,00,00, which is
    // {10, 0, 0, 0}.
    std::vector<Expected> expected{
        {u"LogDirectory", REG_SZ, Sz(u"C:\\logs\\")},
        {u"Quote", REG_SZ, Sz(u"say \"hi\"")},
        {u"DataLogSize", REG_DWORD, Bytes({10, 0, 0, 0})},
        {u"", REG_SZ, Sz(u"default")},
        {u"Bytes", REG_BINARY, Bytes({1, 2, 0xff})},
        {u"Expand", REG_EXPAND_SZ, Sz(u"%A%")},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Big", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
    };
    ExpectValues(key, expected);
    DWORD type = 0;
    std::vector<BYTE> data;
    // Gone is set and then removed later in the same section, so the removal in force leaves no
    // value.
    EXPECT_EQ(Get(key, u"Gone", type, data), ERROR_FILE_NOT_FOUND);
    HKEY removed = nullptr;
    // The Removed key is written and then deleted by a later [-...] section, so it must not exist
    // after loading.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\Removed", 0, KEY_READ, &removed),
              ERROR_FILE_NOT_FOUND);
    HKEY clsid = OpenRead(HKEY_CLASSES_ROOT,
                          u"CLSID\\{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\\InprocServer32");
    ExpectValues(clsid, {{u"ThreadingModel", REG_SZ, Sz(u"Free")}});
    // An empty string means the loader reported no problem with any line.
    EXPECT_EQ(LoadErrors(), "");

    // A write keeps every other value; the copy, read afresh, holds them all.
    HKEY ctci = Create(u"Software\\ZARIX\\KOV_Service\\CTCI");
    // Writes to CTCI, which the file already holds; the write must keep every other line,
    // including the values checked above.
    Set(ctci, u"Port", REG_DWORD, {0x10, 0x27, 0, 0});
    RegCloseKey(ctci);
    // Rereading from a copy proves the written file itself, not only the loaded state, holds all
    // values; the old handle is closed only afterwards and reopened against the copy.
    ReadAgainFromCopy();
    RegCloseKey(key);
    key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service");
    ExpectValues(key, expected);
    ctci = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service\\CTCI");
    ExpectValues(ctci, {{u"Active", REG_DWORD, Bytes({1, 0, 0, 0})},
                        {u"Port", REG_DWORD, Bytes({0x10, 0x27, 0, 0})}});
    // Unchanged values keep their hand-written spelling: the doubled backslashes and the
    // eight-digit dword text stay as they were.
    EXPECT_NE(ReadFile().find("\"LogDirectory\"=\"C:\\\\logs\\\\\"\n"), std::string::npos);
    EXPECT_NE(ReadFile().find("\"DataLogSize\"=dword:0000000a\n"), std::string::npos);
    RegCloseKey(ctci);
    RegCloseKey(clsid);
    RegCloseKey(key);
}

// Byte form of a Windows export: the FF FE byte-order mark, then each UTF-16 code unit low byte
// first, so U+20AC gives AC 20.
std::string Utf16LeWithBom(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST_F(FileTest, WindowsExportInUtf16ReadsAndSurvivesARewrite) {
    const std::u16string head =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zarix\\QSV_Service]\r\n"
        u"\"Logger\"=\"{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}\"\r\n"
        u"\"Name\"=\"Zürich \u20AC\"\r\n"
        u"\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
        u"  00,25,00,00,00\r\n"
        u"\"Clients\"=hex(7):48,00,4f,00,53,00,54,00,41,00,3a,00,31,00,00,00,48,00,4f,00,\\\r\n"
        u"  53,00,54,00,42,00,3a,00,61,00,00,00,00,00\r\n"
        u"\"Raw\"=hex:de,ad,be,ef\r\n"
        u"\"Count\"=dword:ffffffff\r\n";
    // A section under another root after the HKEY_LOCAL_MACHINE section, so the rewrite check can
    // see a new HKEY_LOCAL_MACHINE key placed before it, not at the file's end.
    const std::u16string tail = u"\r\n[HKEY_CURRENT_USER\\Software\\Kept]\r\n\"x\"=\"y\"\r\n";
    WriteFile(Utf16LeWithBom(head + tail));
    // Name holds non-ASCII text to show the file is decoded as UTF-16; Path and Clients are hex
    // values split over continuation lines.
    std::vector<Expected> expected{
        {u"Logger", REG_SZ, Sz(u"{9D5904E1-0D6A-4E17-BE11-F93832B9D7FC}")},
        {u"Name", REG_SZ, Sz(u"Zürich \u20AC")},
        {u"Path", REG_EXPAND_SZ, Sz(u"%SystemRoot%")},
        {u"Clients", REG_MULTI_SZ,
         Bytes({'H', 0,   'O', 0,   'S', 0,   'T', 0,   'A', 0,   ':', 0,   '1', 0, 0, 0, 'H',
                0,   'O', 0,   'S', 0,   'T', 0,   'B', 0,   ':', 0,   'a', 0,   0, 0, 0, 0})},
        {u"Raw", REG_BINARY, Bytes({0xde, 0xad, 0xbe, 0xef})},
        {u"Count", REG_DWORD, Bytes({0xff, 0xff, 0xff, 0xff})},
    };
    // The file spells the path SOFTWARE while the test opens Software, so key lookup must ignore
    // case.
    HKEY key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\QSV_Service");
    ExpectValues(key, expected);
    EXPECT_EQ(LoadErrors(), "");
    RegCloseKey(key);

    // The new key joins the HKEY_LOCAL_MACHINE sections, spelt as the file spells its
    // parent; the file stays UTF-16 with CRLF.
    HKEY other = Create(u"Software\\Other");
    Set(other, u"v", REG_DWORD, {1, 0, 0, 0});
    RegCloseKey(other);
    // Compared byte for byte: head and tail return unchanged, the new section sits between them
    // with its parent spelt SOFTWARE as in the file, and every line ends in CRLF.
    EXPECT_EQ(ReadFile(), Utf16LeWithBom(head +
                                         u"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
                                         u"\"v\"=dword:00000001\r\n" +
                                         tail));
    ReadAgainFromCopy();
    key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\Zarix\\QSV_Service");
    ExpectValues(key, expected);
    RegCloseKey(key);
}

// A REGEDIT4 file is eight-bit Windows-1252 text both ways: 0xE9, 0x80 and 0x92 read as é, € and
// ’, and € is written back as 0x80.
TEST_F(FileTest, EightBitExportIsWindows1252BothWays) {
    const std::string before = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
                               "\"Name\"=\"caf\xE9 \x80 it\x92s\"\r\n"
                               "\"Expand\"=hex(2):25,41,25,80,00\r\n";
    WriteFile(before);
    HKEY key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\Old");
    // In this format hex(2) holds one byte per character and a single 00 terminator, so
    // 25,41,25,80,00 reads as %A%€.
    ExpectValues(key, {{u"Name", REG_SZ, Sz(u"caf\u00E9 \u20AC it\u2019s")},
                       {u"Expand", REG_EXPAND_SZ, Sz(u"%A%\u20AC")}});
    RegCloseKey(key);

    // Create opens the existing key, so the new values join the section already in the file.
    key = Create(u"Software\\Old");
    Set(key, u"Price", REG_SZ, Sz(u"5 \u20AC"));
    Set(key, u"Path", REG_EXPAND_SZ, Sz(u"\u2018%A%"));
    // New values are appended in the file's own form: quoted text in Windows-1252 and hex(2) one
    // byte per character, with ‘ as 0x91.
    std::string after = before + "\"Price\"=\"5 \x80\"\r\n\"Path\"=hex(2):91,25,41,25,00\r\n";
    EXPECT_EQ(ReadFile(), after);

    // What the code page cannot hold is refused, not written as '?'.
    for (const char16_t* text : {u"\u4E2D", u"\u0080", u"x\u0394"}) {
        auto data = Sz(text);
        EXPECT_EQ(
            RegSetValueExW(key, u"Name", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
            ERROR_NO_UNICODE_TRANSLATION);
        // The same text as a value name is refused too, even for a dword whose four data bytes
        // need no conversion.
        EXPECT_EQ(RegSetValueExW(key, text, 0, REG_DWORD, data.data(), 4),
                  ERROR_NO_UNICODE_TRANSLATION);
    }
    // A key name the code page cannot hold is refused as well.
    HKEY sub = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(key, u"\u4E2D", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
        ERROR_NO_UNICODE_TRANSLATION);
    // Refused writes leave the file byte for byte as before and the earlier Name in place.
    EXPECT_EQ(ReadFile(), after);
    ExpectValues(key, {{u"Name", REG_SZ, Sz(u"caf\u00E9 \u20AC it\u2019s")}});
    RegCloseKey(key);
}

// Each entry has data or a name a quoted string cannot give exactly: no terminating NUL, an odd
// byte count, an embedded NUL, a line break, an unpaired surrogate, zero bytes, a three-byte
// dword, an unknown type number, REG_NONE, binary long enough for continuation lines, a name with
// quotes and backslashes, and a value named @.
TEST_F(FileTest, ValuesThatQuotesCannotCarryRoundTripAsHex) {
    const std::vector<Expected> odd{
        {u"NoNul", REG_SZ, Bytes({'a', 0, 'b', 0})},
        {u"OddLength", REG_SZ, Bytes({'a', 0, 0})},
        {u"EmbeddedNul", REG_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0})},
        {u"NewLine", REG_SZ, Sz(u"two\nlines")},
        {u"LoneSurrogate", REG_SZ, Bytes({0x00, 0xD8, 0, 0})},
        {u"Zero", REG_SZ, {}},
        {u"ShortDword", REG_DWORD, Bytes({1, 2, 3})},
        {u"OwnType", 0x1234, Bytes({9})},
        {u"None", REG_NONE, {}},
        {u"Long", REG_BINARY, std::vector<BYTE>(300, 0xAB)},
        {u"Name \"with\" \\ marks", REG_SZ, Sz(u"[x]=\"y\" ; not a comment \\")},
        {u"@", REG_SZ, Sz(u"not the default")},
    };
    HKEY key = Create(u"Software\\Odd");
    for (const auto& v : odd)
        Set(key, v.name, v.type, v.data);
    RegCloseKey(key);
    // Reading a copy afresh checks that the file text alone rebuilds every value with the same
    // type and bytes.
    ReadAgainFromCopy();
    EXPECT_EQ(LoadErrors(), "");
    key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\Odd");
    ExpectValues(key, odd);
    DWORD type = 0;
    std::vector<BYTE> data;
    // The value named @ must stay a named value; querying the default value with a null name finds
    // nothing.
    EXPECT_EQ(Get(key, nullptr, type, data), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// Points MVR_REGISTRY at a file in directories that do not exist yet, so the first write has to
// create them.
TEST_F(FileTest, NewFileIsPrivateAndKeepsItsModeAfterwards) {
    path_ = dir_ / "etc" / "mvr" / "registry.reg";
    ::setenv("MVR_REGISTRY", path_.c_str(), 1);
    // Creating a key is the first write, so it makes the file and its directories.
    RegCloseKey(Create(u"Software\\Secret"));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The new file is readable and writable by its owner only, and the created directory below is
    // open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "etc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(FilePath(), path_.string());

    // A mode the operator chose outlives a write.
    ::chmod(path_.c_str(), 0640);
    HKEY key = Create(u"Software\\Secret");
    Set(key, u"Password", REG_SZ, Sz(u"x"));
    RegCloseKey(key);
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, FaultyFileIsReadAsFarAsPossibleAndNeverRewritten) {
    const std::string faulty = "Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Ok]\n"
                               "\"Good\"=dword:00000001\n"
                               "\"Bad\"=dword:xyz\n"
                               "this line is not registry text\n";
    WriteFile(faulty);
    HKEY key = OpenRead(HKEY_LOCAL_MACHINE, u"Software\\Ok");
    ExpectValues(key, {{u"Good", REG_DWORD, Bytes({1, 0, 0, 0})}});
    std::string errors = LoadErrors();
    EXPECT_NE(errors.find("line 5"), std::string::npos) << errors;
    EXPECT_NE(errors.find("line 6"), std::string::npos) << errors;
    RegCloseKey(key);
    key = nullptr;
    // Once the loaded file has errors, any write is refused with ERROR_REGISTRY_CORRUPT, so lines
    // that could not be read are not lost.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_REGISTRY_CORRUPT);
    // The refused write leaves the faulty file byte for byte as it was.
    EXPECT_EQ(ReadFile(), faulty);
}

// The fixture writes nothing, so no file exists at path_ and every read must behave as on an empty
// registry.
TEST_F(FileTest, MissingFileIsAnEmptyRegistry) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // Enumerating the root from index 0 reports no subkeys at all.
    char16_t name[16];
    DWORD name_len = 16;
    EXPECT_EQ(
        RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr),
        ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(std::filesystem::exists(path_)); // reading creates nothing
}

// An edit to the file while a handle is open must be seen by the next read through that same
// handle.
TEST_F(FileTest, ChangesMadeByHandArePickedUp) {
    HKEY key = Create(u"Software\\Live");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    std::string text = ReadFile();
    auto at = text.find("dword:00000001");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of "dword:00000001"; the replacement changes the value and adds a new line
    // after it in the same section.
    text.replace(at, 14, "dword:00000002\n\"w\"=\"added\"");
    WriteFile(text);
    ExpectValues(key, {{u"v", REG_DWORD, Bytes({2, 0, 0, 0})}, {u"w", REG_SZ, Sz(u"added")}});
    RegCloseKey(key);
}

} // namespace
} // namespace mvr::registry::test
