// Typed reads: the results the system's configuration code depends on.
#include "tests/platform/registry/registry_fixture.h"

#include <array>

namespace mvr::registry::test {
namespace {

// Stores one value of each shape the typed reads must tell apart under Software\Typed before every
// test, and closes the key after.
class TypedTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        key_ = Create(u"Software\\Typed");
        Set(key_, u"Dword", REG_DWORD, {7, 0, 0, 0});
        Set(key_, u"Text", REG_SZ, Sz(u"hello"));
        Set(key_, u"Tiny", REG_SZ, Sz(u"a")); // four bytes
        Set(key_, u"Expand", REG_EXPAND_SZ, Sz(u"%X%"));
        // Four bytes with no terminating NUL, which the table expects every typed read to refuse.
        Set(key_, u"NoNul", REG_SZ, {'a', 0, 'b', 0});
        // Two strings, each ending in a NUL, then the list's closing NUL: ten bytes in all.
        Set(key_, u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
        Set(key_, u"Blob", REG_BINARY, {1, 2});
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegistryTest::TearDown();
    }
    HKEY key_ = nullptr;
};

// One row per stored value, giving the status each of the three typed reads must return.
struct TypedCase {
    const char16_t* name;
    LSTATUS dword; // QueryDWORDValue
    LSTATUS text;  // QueryStringValue with 8 characters
    LSTATUS multi; // QueryMultiStringValue with 8 characters
};

// Per the rows, a value larger than four bytes gives ERROR_MORE_DATA to QueryDWORDValue whatever
// its type. A value of four bytes or fewer that is not a DWORD gives ERROR_INVALID_DATA, as "Tiny"
// and "Blob" show.
constexpr std::array kTypedCases{
    TypedCase{u"Dword", ERROR_SUCCESS, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
    TypedCase{u"Text", ERROR_MORE_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA},
    TypedCase{u"Tiny", ERROR_INVALID_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA},
    TypedCase{u"Expand", ERROR_MORE_DATA, ERROR_SUCCESS, ERROR_INVALID_DATA},
    TypedCase{u"NoNul", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
    TypedCase{u"Multi", ERROR_MORE_DATA, ERROR_INVALID_DATA, ERROR_SUCCESS},
    TypedCase{u"Blob", ERROR_INVALID_DATA, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
    TypedCase{u"Missing", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
};

TEST_F(TypedTest, ResultsByTypeAndSize) {
    for (const auto& c : kTypedCases) {
        // The row's index in the table names the failing case.
        SCOPED_TRACE(testing::Message() << "case #" << (&c - kTypedCases.data()));
        DWORD number = 0xDEAD;
        EXPECT_EQ(QueryDWORDValue(key_, c.name, number), c.dword);
        if (c.dword != ERROR_SUCCESS) {
            EXPECT_EQ(number, 0xDEADu); // untouched on failure
        }
        char16_t buffer[8];
        ULONG chars = 8;
        EXPECT_EQ(QueryStringValue(key_, c.name, buffer, &chars), c.text);
        // The count is reset because the string read above may have changed it.
        chars = 8;
        EXPECT_EQ(QueryMultiStringValue(key_, c.name, buffer, &chars), c.multi);
    }
}

TEST_F(TypedTest, StringLengthsCountTheNul) {
    char16_t buffer[6];
    ULONG chars = 6;
    ASSERT_EQ(QueryStringValue(key_, u"Text", buffer, &chars), ERROR_SUCCESS);
    // Six counts the five letters of "hello" plus the NUL.
    EXPECT_EQ(chars, 6u);
    EXPECT_EQ(std::u16string(buffer), u"hello");
    chars = 5;
    // Five characters leave no room for the NUL, so the read fails.
    EXPECT_EQ(QueryStringValue(key_, u"Text", buffer, &chars), ERROR_MORE_DATA);
    // A count whose byte size passes 32 bits is a large buffer, not a wrapped small one.
    chars = 0x80000003;
    // 0x80000003 characters would be over 4 GiB of bytes. The call must treat it as ample room and
    // set the true count, 6.
    ASSERT_EQ(QueryStringValue(key_, u"Text", buffer, &chars), ERROR_SUCCESS);
    EXPECT_EQ(chars, 6u);

    ASSERT_EQ(SetStringValue(key_, u"Set", u"abc", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(SetDWORDValue(key_, u"SetN", 42), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key_, u"Set", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    EXPECT_EQ(data, Sz(u"abc"));
    DWORD n = 0;
    // Lower-case "setn" finds "SetN", because value names ignore case.
    EXPECT_EQ(QueryDWORDValue(key_, u"setn", n), ERROR_SUCCESS);
    EXPECT_EQ(n, 42u);
}

} // namespace
} // namespace mvr::registry::test
