// Configuration reads, the same for both components: each is loaded by CLSID from a
// test registry and asked for values of every type and size.
#include "journal_fixture.h"

#include "platform/com/bstr.h"
#include "platform/com/enumvariant.h"
#include "platform/com/errorinfo.h"
#include "platform/debug/output.h"

#include <array>
#include <optional>

namespace mvr::configlog::test {
namespace {

// Section path under kRoot that SetUp fills with test values; the string test passes it straight
// to GetConfigString.
constexpr const char16_t* kSection = u"Schedulers\\S1";

// Each test runs once per Component from the instantiation below. Every expectation must therefore
// hold for both libraries, except where a test branches on GetParam().name.
class ConfigRead : public JournalFixture, public ::testing::WithParamInterface<Component> {
protected:
    // All values are written before Create runs, so the object reads a registry that is already
    // complete. The test bodies call Initialize themselves.
    void SetUp() override {
        JournalFixture::SetUp();
        const std::u16string section = Path(kSection);
        SetString(section, u"Text", u"abc");
        SetString(section, u"Expand", u"%TEMP%\\x", REG_EXPAND_SZ);
        SetString(section, u"Empty", u"");
        // A REG_SZ with zero bytes. It differs from Empty, which stores one NUL character (2
        // bytes).
        SetRaw(section, u"ZeroBytes", REG_SZ, nullptr, 0);
        // Three bytes is not a whole number of char16_t units.
        SetRaw(section, u"OddBytes", REG_SZ, u"ab", 3);
        // Four bytes holds exactly "ab" with no terminating NUL.
        SetRaw(section, u"NoNul", REG_SZ, u"ab", 4);
        SetString(section, u"One", u"a"); // four bytes with its NUL
        SetNumber(section, u"Number", 10);
        SetRaw(section, u"Two", REG_BINARY, "\x01\x02", 2);
        SetRaw(section, u"Four", REG_BINARY, "\x01\x02\x03\x04", 4);
        const unsigned long long wide = 5;
        SetRaw(section, u"Wide", REG_QWORD, &wide, 8);
        // Path(u"") yields the root followed by a backslash. This puts AtRoot directly under
        // kRoot, for the empty and null section cases.
        SetString(Path(u""), u"AtRoot", u"root value");
        object_ = Create(GetParam());
        // Stops the test here, so no later line dereferences a null object_.
        ASSERT_TRUE(object_);
    }

    // Hands the out parameter to value.Put(), so the returned BSTR is owned by value.
    HRESULT String(const char16_t* section, const char16_t* field, Bstr& value) {
        return object_->GetConfigString(Bstr(section).Get(), Bstr(field).Get(), value.Put());
    }

    // The component under test, created by CLSID in SetUp.
    ComPtr<IConfigAndReport> object_;
};

struct StringCase {
    const char16_t* section;
    const char16_t* field;
    HRESULT expected;
    // The expected contents count every character, including a trailing NUL the component keeps in
    // the BSTR.
    std::optional<std::u16string> value; // nullopt: a null BSTR
};

TEST_P(ConfigRead, StringsByTypeAndSize) {
    // SetUp writes nothing under the component's own section, so Initialize is expected to fail
    // here. Every read below must still resolve sections under kRoot.
    ASSERT_EQ(object_->Initialize(Bstr(kRoot).Get(), Bstr(u"QSV_Service").Get()) != S_OK, true)
        << "own section is missing, so Initialize fails";
    // Worked example: Text is stored as (3 + 1) * 2 = 8 bytes and must come back as a 4-character
    // BSTR whose last character is NUL. Expand comes back unexpanded. Odd sizes, a missing NUL, a
    // DWORD and binary data all share one failure code. A missing value and a missing section
    // share another. An empty or null section reads from the root.
    const std::array cases = {
        StringCase{kSection, u"Text", S_OK, std::u16string(u"abc\0", 4)},
        StringCase{kSection, u"Expand", S_OK, std::u16string(u"%TEMP%\\x\0", 9)},
        StringCase{kSection, u"Empty", S_OK, std::u16string(u"\0", 1)},
        StringCase{kSection, u"ZeroBytes", S_OK, std::nullopt},
        StringCase{kSection, u"OddBytes", MakeHresult(0x8007000D), std::u16string(u"unset")},
        StringCase{kSection, u"NoNul", MakeHresult(0x8007000D), std::u16string(u"unset")},
        StringCase{kSection, u"Number", MakeHresult(0x8007000D), std::u16string(u"unset")},
        StringCase{kSection, u"Two", MakeHresult(0x8007000D), std::u16string(u"unset")},
        StringCase{kSection, u"Missing", MakeHresult(0x80070002), std::u16string(u"unset")},
        StringCase{u"Schedulers\\Nope", u"Text", MakeHresult(0x80070002), std::u16string(u"unset")},
        StringCase{u"", u"AtRoot", S_OK, std::u16string(u"root value\0", 11)},
        StringCase{nullptr, u"AtRoot", S_OK, std::u16string(u"root value\0", 11)},
    };
    for (const auto& c : cases) {
        // Narrows each char16_t to char. This is enough for the ASCII field names used here.
        SCOPED_TRACE(std::string(c.field, c.field + std::char_traits<char16_t>::length(c.field)));
        const Bstr unset(u"unset");
        // The out parameter starts at a sentinel string. A failure that leaves it untouched is
        // then seen as "unset" by the check below.
        BSTR value = unset.Get();
        // A null section is passed as a null pointer, not as an empty BSTR, to test that path
        // separately from u"".
        const HRESULT hr = object_->GetConfigString(c.section ? Bstr(c.section).Get() : nullptr,
                                                    Bstr(c.field).Get(), &value);
        EXPECT_EQ(hr, c.expected);
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::u16string(value, SysStringLen(value)), *c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        // Frees only a string the component returned. The sentinel stays owned by unset, which
        // releases it itself.
        if (value != unset.Get())
            SysFreeString(value);
    }
    EXPECT_EQ(object_->GetConfigString(Bstr(kSection).Get(), Bstr(u"Text").Get(), nullptr),
              E_INVALIDARG);
}

TEST_P(ConfigRead, RootWithTrailingBackslashAndEmptySection) {
    // The root ends in a backslash and Initialize again fails for lack of an own section. Reads
    // must not end up with a doubled separator.
    ASSERT_NE(object_->Initialize(Bstr(std::u16string(kRoot) + u"\\").Get(), Bstr(u"X").Get()),
              S_OK);
    Bstr value;
    EXPECT_EQ(String(u"", u"AtRoot", value), S_OK);
    EXPECT_EQ(value.View(), std::u16string_view(u"root value\0", 11));
    EXPECT_EQ(String(kSection, u"Text", value), S_OK);
}

struct NumberCase {
    const char16_t* field;
    HRESULT expected;
    ULONG value;
};

// Initialize's result is not checked; as in the string test, the reads below depend only on kRoot.
TEST_P(ConfigRead, NumbersByTypeAndSize) {
    object_->Initialize(Bstr(kRoot).Get(), Bstr(u"X").Get());
    // Worked numbers: values longer than the 4-byte ULONG (Text at 8 bytes, Wide at 8) give one
    // code whatever their type. Values that fit but are not REG_DWORD (2 or 4 bytes) give another.
    // On every failure value keeps 0xDEADBEEF, proving it is not written.
    const std::array cases = {
        NumberCase{u"Number", S_OK, 10},
        NumberCase{u"Text", MakeHresult(0x800700EA), 0xDEADBEEF}, // 8 bytes
        NumberCase{u"One", MakeHresult(0x8007000D), 0xDEADBEEF},  // 4 bytes
        NumberCase{u"Empty", MakeHresult(0x8007000D), 0xDEADBEEF},
        NumberCase{u"Two", MakeHresult(0x8007000D), 0xDEADBEEF},
        NumberCase{u"Four", MakeHresult(0x8007000D), 0xDEADBEEF},
        NumberCase{u"Wide", MakeHresult(0x800700EA), 0xDEADBEEF},
        NumberCase{u"Missing", MakeHresult(0x80070002), 0xDEADBEEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field, c.field + std::char_traits<char16_t>::length(c.field)));
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(object_->GetConfigNumber(Bstr(kSection).Get(), Bstr(c.field).Get(), &value),
                  c.expected);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(object_->GetConfigNumber(Bstr(kSection).Get(), Bstr(u"Number").Get(), nullptr),
              E_INVALIDARG);
    // A missing section must leave the out value at 7.
    ULONG value = 7;
    EXPECT_EQ(object_->GetConfigNumber(Bstr(u"Nope").Get(), Bstr(u"Number").Get(), &value),
              MakeHresult(0x80070002));
    EXPECT_EQ(value, 7u);
}

// Collects every name from an enumerator by asking for one VARIANT at a time. It stops when Next
// returns anything but S_OK or fetches nothing. VariantClear frees each BSTR before the slot is
// reused.
std::vector<std::u16string> Names(IUnknown* unknown) {
    ComPtr<IEnumVARIANT> names;
    EXPECT_EQ(unknown->QueryInterface(IEnumVARIANT::iid, names.PutVoid()), S_OK);
    std::vector<std::u16string> out;
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    while (names->Next(1, &item, &fetched) == S_OK && fetched == 1) {
        EXPECT_EQ(item.vt, VT_BSTR);
        if (item.vt == VT_BSTR)
            out.emplace_back(item.bstrVal, SysStringLen(item.bstrVal));
        VariantClear(&item);
    }
    return out;
}

TEST_P(ConfigRead, EnumeratesKeysAndValuesInIndexOrder) {
    object_->Initialize(Bstr(kRoot).Get(), Bstr(u"X").Get());
    // Keys are created out of order and with mixed case. Keys must come back case-insensitively
    // sorted (alpha, Beta, Gamma), while values come back in the order they were written (Second,
    // First).
    for (const auto* name : {u"Listeners\\Beta", u"Listeners\\alpha", u"Listeners\\Gamma"})
        CreateKey(Path(name));
    SetString(Path(u"Listeners"), u"Second", u"2");
    SetString(Path(u"Listeners"), u"First", u"1");
    // A key with no subkeys and no values, for the empty-enumerator case.
    CreateKey(Path(u"Lonely"));

    ComPtr<IUnknown> keys;
    ASSERT_EQ(object_->GetConfigEnumKeys(Bstr(u"Listeners").Get(), keys.Put()), S_OK);
    EXPECT_EQ(Names(keys.Get()), (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));

    ComPtr<IUnknown> values;
    ASSERT_EQ(object_->GetConfigEnumValues(Bstr(u"Listeners").Get(), values.Put()), S_OK);
    EXPECT_EQ(Names(values.Get()), (std::vector<std::u16string>{u"Second", u"First"}));

    ComPtr<IUnknown> none;
    ASSERT_EQ(object_->GetConfigEnumKeys(Bstr(u"Lonely").Get(), none.Put()), S_OK);
    EXPECT_TRUE(Names(none.Get()).empty());
    // Reusing none through Put() replaces the previous enumerator.
    ASSERT_EQ(object_->GetConfigEnumValues(Bstr(u"Lonely").Get(), none.Put()), S_OK);
    EXPECT_TRUE(Names(none.Get()).empty());

    EXPECT_EQ(object_->GetConfigEnumKeys(Bstr(u"Missing").Get(), none.Put()),
              MakeHresult(0x80070002));
    EXPECT_EQ(object_->GetConfigEnumValues(Bstr(u"Missing").Get(), none.Put()),
              MakeHresult(0x80070002));
    EXPECT_EQ(object_->GetConfigEnumKeys(Bstr(u"Listeners").Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(object_->GetConfigEnumValues(Bstr(u"Listeners").Get(), nullptr), E_INVALIDARG);
}

// Three values named like passwords must never appear in the captured debug output. The reads must
// still return their real values. Only BaseJournal is checked for the masked form "****" next to
// an ordinary value.
TEST_P(ConfigRead, SecretsNeverReachTheDebuggerOutput) {
    object_->Initialize(Bstr(kRoot).Get(), Bstr(u"X").Get());
    // Written after Create and Initialize; the reads below must still find these values.
    SetString(Path(kSection), u"DbPassword", u"hunter2");
    SetString(Path(kSection), u"UserPswrd", u"swordfish");
    SetNumber(Path(kSection), u"PasswordPin", 4711);
    ::setenv("MVR_DEBUG_OUTPUT", "1", 1);
    ::testing::internal::CaptureStderr();
    Bstr value;
    ULONG number = 0;
    EXPECT_EQ(String(kSection, u"DbPassword", value), S_OK);
    EXPECT_EQ(String(kSection, u"UserPswrd", value), S_OK);
    EXPECT_EQ(object_->GetConfigNumber(Bstr(kSection).Get(), Bstr(u"PasswordPin").Get(), &number),
              S_OK);
    EXPECT_EQ(String(kSection, u"Text", value), S_OK);
    // The capture ends before the environment variable is cleared, so all four reads are inside
    // it.
    const std::string out = ::testing::internal::GetCapturedStderr();
    ::unsetenv("MVR_DEBUG_OUTPUT");
    EXPECT_EQ(value.View(), std::u16string_view(u"abc\0", 4));
    EXPECT_EQ(number, 4711u);
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("swordfish"), std::string::npos) << out;
    EXPECT_EQ(out.find("4711"), std::string::npos) << out;
    EXPECT_NE(out.find("CConfAndLog::GetConfigString(Start ..."), std::string::npos) << out;
    if (std::string(GetParam().name) == "BaseJournal") {
        EXPECT_NE(out.find("Value: ****)"), std::string::npos) << out;
        EXPECT_NE(out.find("Value: abc)"), std::string::npos) << out;
    }
}

// Error info is claimed only for IConfigAndReport; any other IID, here IUnknown, gets S_FALSE.
TEST_P(ConfigRead, SupportsErrorInfoForItsInterfaceOnly) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(object_.As(support), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IConfigAndReport::iid), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IUnknown::iid), S_FALSE);
}

// Names each instance by Component::name. The secrets test compares GetParam().name against the
// same string.
INSTANTIATE_TEST_SUITE_P(Components, ConfigRead, ::testing::Values(kBaseJournal, kSpoolJournal),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::configlog::test
