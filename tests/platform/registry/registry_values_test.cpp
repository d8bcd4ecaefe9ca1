// Values: the error numbers by type and buffer size, names that ignore case, value order.
#include "tests/platform/registry/registry_fixture.h"

#include <array>

namespace mvr::registry::test {
namespace {

// One value the fixture writes, with the exact bytes a read must return for it.
struct StoredValue {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
};

const std::vector<StoredValue>& Stored() {
    // The list is built once and kept in writing order, which the enumeration test compares
    // against. Text is 8 bytes (three UTF-16 characters and a NUL), List 10, Blob 3 and Nothing 0;
    // the query cases derive their buffer sizes from these lengths.
    static const std::vector<StoredValue> values{
        {u"Text", REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
        {u"Number", REG_DWORD, {0x0a, 0, 0, 0}},
        {u"List", REG_MULTI_SZ, {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}},
        {u"Blob", REG_BINARY, {1, 2, 3}},
        {u"Empty", REG_SZ, {0, 0}},
        {u"Short", REG_SZ, {'a', 0}}, // two bytes, no NUL
        {u"Nothing", REG_BINARY, {}},
    };
    return values;
}

// Writes every Stored() value under Software\Test before each test and closes the key after.
class ValuesTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        key_ = Create(u"Software\\Test");
        for (const auto& v : Stored())
            Set(key_, v.name, v.type, v.data);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegistryTest::TearDown();
    }
    HKEY key_ = nullptr;
};

// How big a buffer each case offers, against the value's size.
enum class Buffer { Null, Exact, OneShort, Larger, Zero };

struct QueryCase {
    const char16_t* name;
    Buffer buffer;
    LSTATUS expected;
};

// With Null no buffer is passed, so only the size is asked for and the call succeeds whatever size
// is offered. Zero passes a real buffer of size 0, so the 8-byte text must fail with
// ERROR_MORE_DATA.
constexpr std::array kQueryCases{
    QueryCase{u"Text", Buffer::Null, ERROR_SUCCESS},
    QueryCase{u"Text", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Text", Buffer::OneShort, ERROR_MORE_DATA},
    QueryCase{u"Text", Buffer::Larger, ERROR_SUCCESS},
    QueryCase{u"Text", Buffer::Zero, ERROR_MORE_DATA},
    QueryCase{u"Number", Buffer::Null, ERROR_SUCCESS},
    QueryCase{u"Number", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Number", Buffer::OneShort, ERROR_MORE_DATA},
    QueryCase{u"List", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"List", Buffer::OneShort, ERROR_MORE_DATA},
    QueryCase{u"Blob", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Blob", Buffer::OneShort, ERROR_MORE_DATA},
    QueryCase{u"Empty", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Empty", Buffer::OneShort, ERROR_MORE_DATA},
    QueryCase{u"Short", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Nothing", Buffer::Exact, ERROR_SUCCESS},
    QueryCase{u"Nothing", Buffer::Null, ERROR_SUCCESS},
};

TEST_F(ValuesTest, QueryGivesTheSizeTypeAndErrorByBuffer) {
    for (const auto& c : kQueryCases) {
        // The result is dereferenced without a check, so every case name must appear in Stored().
        const auto& stored = *std::find_if(Stored().begin(), Stored().end(), [&](const auto& v) {
            return std::u16string_view(v.name) == c.name;
        });
        SCOPED_TRACE(testing::Message() << "value " << stored.type << "/" << stored.data.size()
                                        << " buffer " << static_cast<int>(c.buffer));
        auto needed = static_cast<DWORD>(stored.data.size());
        DWORD size = 0;
        switch (c.buffer) {
        case Buffer::Null:
            // With no buffer this number must be overwritten by the value's real size, as the
            // check after the call requires.
            size = 1234;
            break;
        case Buffer::Exact:
            size = needed;
            break;
        case Buffer::OneShort:
            // For "Nothing" needed is 0 and needed - 1 would wrap around, which is why no OneShort
            // case names it.
            size = needed - 1;
            break;
        case Buffer::Larger:
            size = needed + 10;
            break;
        case Buffer::Zero:
            size = 0;
            break;
        }
        // Ten spare bytes filled with 0xEE make any write past the value visible.
        std::vector<BYTE> buffer(needed + 10, 0xEE);
        DWORD type = 0xFFFF;
        LSTATUS error = RegQueryValueExW(key_, c.name, nullptr, &type,
                                         c.buffer == Buffer::Null ? nullptr : buffer.data(), &size);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(type, stored.type);
        EXPECT_EQ(size, needed); // the needed size, also with ERROR_MORE_DATA
        if (error == ERROR_SUCCESS && c.buffer != Buffer::Null) {
            EXPECT_TRUE(std::equal(stored.data.begin(), stored.data.end(), buffer.begin()));
            EXPECT_EQ(buffer[needed], 0xEE); // nothing written past the value
        }
    }
}

TEST_F(ValuesTest, MissingValuesAndBadArguments) {
    DWORD size = 4;
    DWORD type = 0;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExW(key_, u"Absent", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    // No default value was set.
    EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    // A data buffer given without a size pointer is refused.
    EXPECT_EQ(RegQueryValueExW(key_, u"Text", nullptr, &type, data, nullptr),
              ERROR_INVALID_PARAMETER);
    // Only whether it exists.
    EXPECT_EQ(RegQueryValueExW(key_, u"Text", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // A null key handle gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryValueExW(nullptr, u"Text", nullptr, &type, data, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValueW(key_, u"Absent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ValuesTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(Get(key_, u"TEXT", type, data), ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, u"number", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    // Writing "tExT" replaces the stored "Text" and changes its type to DWORD. The enumeration
    // test expects the same in-place replacement for "NUMBER".
    Set(key_, u"tExT", REG_DWORD, {1, 0, 0, 0});
    ASSERT_EQ(Get(key_, u"Text", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);

    HKEY upper = nullptr;
    // Key paths ignore case as well as value names.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\test", 0, KEY_READ, &upper),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(upper, u"blob", type, data), ERROR_SUCCESS);
    RegCloseKey(upper);

    EXPECT_EQ(RegDeleteValueW(key_, u"BLOB"), ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, u"Blob", type, data), ERROR_FILE_NOT_FOUND);
}

TEST_F(ValuesTest, DefaultValueIsTheEmptyName) {
    // A null name writes the default value. The empty name then reads it back and deletes it.
    Set(key_, nullptr, REG_SZ, Sz(u"dflt"));
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key_, u"", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz(u"dflt"));
    EXPECT_EQ(RegDeleteValueW(key_, u""), ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, nullptr, type, data), ERROR_FILE_NOT_FOUND);
}

TEST_F(ValuesTest, EnumerationKeepsTheOrderOfWritingAndReplacingKeepsThePlace) {
    Set(key_, u"NUMBER", REG_DWORD, {2, 0, 0, 0}); // replaced in place
    Set(key_, u"Later", REG_DWORD, {3, 0, 0, 0});
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[64];
        DWORD name_len = 64;
        // Only the name is requested. The loop ends at the first index past the last value.
        LSTATUS error = RegEnumValueW(key_, i, name, &name_len, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(error, ERROR_SUCCESS);
        // The returned length excludes the NUL.
        EXPECT_EQ(name_len, std::char_traits<char16_t>::length(name));
        names.emplace_back(name);
    }
    std::vector<std::u16string> expected;
    for (const auto& v : Stored())
        expected.emplace_back(v.name);
    // A new name goes after all existing ones. "NUMBER" replaced "Number" in its place, so the
    // expected list keeps the spelling "Number" in second position.
    expected.emplace_back(u"Later");
    EXPECT_EQ(names, expected);
}

TEST_F(ValuesTest, EnumValueBufferSizes) {
    char16_t name[8];
    DWORD name_len = 4; // "Text" needs 5 with its NUL
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &name_len, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The name now fits, and only the 7-byte data buffer is short. The call still reports the 8
    // bytes needed.
    name_len = 5;
    BYTE data[8];
    DWORD data_len = 7; // the text takes 8 bytes
    DWORD type = 0;
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &name_len, nullptr, &type, data, &data_len),
              ERROR_MORE_DATA);
    EXPECT_EQ(data_len, 8u);
    name_len = 5;
    data_len = 8;
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &name_len, nullptr, &type, data, &data_len),
              ERROR_SUCCESS);
    // On success the name length becomes 4, the characters without the NUL.
    EXPECT_EQ(name_len, 4u);
    EXPECT_EQ(type, REG_SZ);
    name_len = 8;
    data_len = 0;
    // With no data buffer only the size comes back: index 1 is "Number", 4 bytes.
    EXPECT_EQ(RegEnumValueW(key_, 1, name, &name_len, nullptr, &type, nullptr, &data_len),
              ERROR_SUCCESS);
    EXPECT_EQ(data_len, 4u);
    name_len = 8;
    // Index 7 is one past the last of the seven stored values.
    EXPECT_EQ(RegEnumValueW(key_, static_cast<DWORD>(Stored().size()), name, &name_len, nullptr,
                            nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(ValuesTest, QueryInfoCountsAndLongest) {
    // The subkey fields start at 9 so that the call must overwrite them with 0.
    DWORD subkeys = 9, max_subkey = 9, values = 0, max_name = 0, max_data = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr,
                               &values, &max_name, &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(max_subkey, 0u);
    EXPECT_EQ(values, Stored().size());
    EXPECT_EQ(max_name, 7u);  // "Nothing"
    EXPECT_EQ(max_data, 10u); // the multi-string
}

TEST_F(ValuesTest, ReadOnlyKeyRefusesWrites) {
    HKEY read_only = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, KEY_READ, &read_only),
              ERROR_SUCCESS);
    BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(read_only, u"Number", 0, REG_DWORD, one, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(read_only, u"Number"), ERROR_ACCESS_DENIED);
    // Deleting the opened key itself, by the empty subkey name, is a write too.
    EXPECT_EQ(RegDeleteKeyW(read_only, u""), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(read_only, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
        ERROR_ACCESS_DENIED);
    RegCloseKey(read_only);

    HKEY write_only = nullptr;
    // KEY_SET_VALUE is the opposite case: writes are allowed and reads are refused.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, KEY_SET_VALUE, &write_only),
              ERROR_SUCCESS);
    DWORD size = 4;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExW(write_only, u"Number", nullptr, nullptr, data, &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(write_only, u"Number", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    RegCloseKey(write_only);
}

TEST_F(ValuesTest, BadValueNamesAreRefused) {
    BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key_, u"line\nbreak", 0, REG_DWORD, one, 4), ERROR_INVALID_PARAMETER);
    // Null data with a nonzero size is refused.
    EXPECT_EQ(RegSetValueExW(key_, u"x", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
    // A lone high surrogate is not valid UTF-16, so a name holding one is refused.
    std::u16string lone(1, char16_t{0xD800});
    EXPECT_EQ(RegSetValueExW(key_, lone.c_str(), 0, REG_DWORD, one, 4), ERROR_INVALID_PARAMETER);
}

} // namespace
} // namespace mvr::registry::test
