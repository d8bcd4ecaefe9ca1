// Keys: creation, opening, sorted enumeration, deletion and handles to deleted keys.
#include "tests/platform/registry/registry_fixture.h"

namespace mvr::registry::test {
namespace {

using KeysTest = RegistryTest;

// Collects subkey names by index until ERROR_NO_MORE_ITEMS; name_len is reset each pass because
// the call overwrites it with the name's length without the NUL, which is why the string is built
// from that length.
std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD name_len = 256;
        LSTATUS error = RegEnumKeyExW(key, i, name, &name_len, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        // Any other error is recorded and ends the loop, so a failing call cannot loop forever.
        EXPECT_EQ(error, ERROR_SUCCESS);
        if (error)
            break;
        names.emplace_back(name, name_len);
    }
    return names;
}

TEST_F(KeysTest, CreateReportsNewOrExistingAndOpenFindsIt) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    // A different case and a trailing backslash still name the same key, so this opens it and
    // reports REG_OPENED_EXISTING_KEY.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\a\\b\\", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);

    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\a", 0, KEY_READ, &key), ERROR_SUCCESS);
    HKEY again = nullptr;
    // A null subkey opens the same key again; enumeration gives B as first spelt, not as the later
    // lowercase path.
    EXPECT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &again), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(again), std::vector<std::u16string>{u"B"});
    RegCloseKey(again);
    RegCloseKey(key);
}

struct OpenCase {
    const char16_t* path;
    LSTATUS expected;
};

TEST_F(KeysTest, OpenErrors) {
    RegCloseKey(Create(u"Software\\Present"));
    // A leading backslash or an empty path part is a bad path; a trailing backslash and a change
    // of case are not.
    const OpenCase cases[] = {
        {u"Software\\Missing", ERROR_FILE_NOT_FOUND},
        {u"Software\\Present\\Deeper", ERROR_FILE_NOT_FOUND},
        {u"\\Software", ERROR_BAD_PATHNAME},
        {u"Software\\\\Present", ERROR_BAD_PATHNAME},
        {u"Software\\Present\\", ERROR_SUCCESS},
        {u"software\\PRESENT", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        // Starts non-null so the test can see that a failed open sets the output handle to
        // nullptr.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key), c.expected);
        if (c.expected == ERROR_SUCCESS)
            RegCloseKey(key);
        else
            EXPECT_EQ(key, nullptr);
    }
    // An unknown handle is reported invalid, while closing a predefined root succeeds.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234567)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(KeysTest, SubkeysEnumerateSortedIgnoringCase) {
    HKEY parent = Create(u"Software\\Sorted");
    for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA", u"_under", u"alpha2", u"Zeta"})
        RegCloseKey(Create((std::u16string(u"Software\\Sorted\\") + name).c_str()));
    // Upper-cased code units: '_' (0x5F) sorts after the letters.
    std::vector<std::u16string> expected{u"Alpha", u"alpha2", u"beta",
                                         u"GAMMA", u"Zeta",   u"_under"};
    EXPECT_EQ(SubkeyNames(parent), expected);

    char16_t name[5];
    DWORD name_len = 5; // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // RegEnumKeyW takes the buffer size in characters including the NUL, so 5 is too small and 6
    // fits.
    EXPECT_EQ(RegEnumKeyW(parent, 0, name, 5), ERROR_MORE_DATA);
    char16_t longer[6];
    EXPECT_EQ(RegEnumKeyW(parent, 0, longer, 6), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(longer), u"Alpha");
    // Six subkeys have indexes 0 to 5, so 6 is past the end.
    EXPECT_EQ(RegEnumKeyW(parent, 6, longer, 6), ERROR_NO_MORE_ITEMS);

    DWORD subkeys = 0, max_len = 0;
    EXPECT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, &max_len, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 6u);
    // The maximum counts characters without the NUL: the longest names, alpha2 and _under, have 6.
    EXPECT_EQ(max_len, 6u);
    RegCloseKey(parent);
}

TEST_F(KeysTest, DeleteKeyRefusesAKeyWithSubkeys) {
    RegCloseKey(Create(u"Software\\Del\\Child"));
    HKEY software = Create(u"Software");
    // A key with subkeys cannot be deleted this way; once its child is gone it can, and the name
    // matches in any case.
    EXPECT_EQ(RegDeleteKeyW(software, u"Del"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(software, u"Del\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(software, u"Del\\Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(software, u"del"), ERROR_SUCCESS);
    // An empty name on a root would delete the root itself, which is refused.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    RegCloseKey(software);
}

TEST_F(KeysTest, DeleteTreeRemovesEverythingBelow) {
    HKEY top = Create(u"Software\\Tree");
    HKEY deep = Create(u"Software\\Tree\\a\\b\\c");
    Set(top, u"v", REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS); // contents only
    EXPECT_EQ(SubkeyNames(top), std::vector<std::u16string>{});
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(Get(top, u"v", type, data), ERROR_FILE_NOT_FOUND);
    // The deep key went with the contents, so its handle reports ERROR_KEY_DELETED, while top
    // still exists and has only lost its value.
    EXPECT_EQ(Get(deep, u"v", type, data), ERROR_KEY_DELETED);

    RegCloseKey(Create(u"Software\\Tree\\x\\y"));
    // Given a subkey path, the key itself goes too, so a second call finds nothing.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tree"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tree"), ERROR_FILE_NOT_FOUND);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tree", 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(deep);
    RegCloseKey(top);
}

// A handle stays tied to the key it opened: after that key is deleted, a new key at the same path
// is a different key, and the old handle reports ERROR_KEY_DELETED for reads, writes and opens yet
// can still be closed.
TEST_F(KeysTest, HandleToADeletedKeyStaysDeletedEvenWhenTheKeyIsMadeAgain) {
    HKEY key = Create(u"Software\\Gone");
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Gone"), ERROR_SUCCESS);
    RegCloseKey(Create(u"Software\\Gone"));
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(Get(key, u"x", type, data), ERROR_KEY_DELETED);
    BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, one, 4), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key, u"", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(KeysTest, KeyNamesAreOpaqueText) {
    // Names that would mean something to a file system are just names here.
    for (const char16_t* name : {u"..", u".", u"a/b", u"~root", u"[x]", u"-minus", u"é ü"}) {
        std::u16string path = std::u16string(u"Software\\Opaque\\") + name;
        HKEY key = Create(path.c_str());
        ASSERT_NE(key, nullptr);
        Set(key, u"v", REG_SZ, Sz(name));
        RegCloseKey(key);
    }
    HKEY parent = Create(u"Software\\Opaque");
    // Seven distinct names come back, so none was merged or altered.
    EXPECT_EQ(SubkeyNames(parent).size(), 7u);
    RegCloseKey(parent);
    // Creating a/b made no directory under the test directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
    EXPECT_EQ(LoadErrors(), ""); // and the file reads back cleanly
    HKEY key = nullptr;
    // A key name holding a line break is refused, unlike value text, which round-trips in the file
    // tests.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\bad\nname", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
}

// A key under HKEY_CLASSES_ROOT is not seen under HKEY_LOCAL_MACHINE, and is found again under its
// own root in any case.
TEST_F(KeysTest, RootsAreSeparate) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{X}", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"CLSID", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{x}", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace
} // namespace mvr::registry::test
