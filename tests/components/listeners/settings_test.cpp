// Where the listeners find their settings, and the settings they refuse.
#include "listener_fixture.h"

namespace mvr::listeners::test {
namespace {

using Configure = void (*)();

// One row of the table: which listener class is started, how its settings are changed after the
// default setup, the HRESULT Start must return, the CompID read back on success, and text that
// must reach the event log when report is set.
struct SettingsCase {
    const char* name;
    bool outbound;
    Configure configure;
    HRESULT result;
    const char16_t* comp_id; // on success
    const char* report;      // an event-log text the failure leaves, if any
};

// gtest prints a parameter through this overload, so a failing row is shown by its name alone.
void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.name;
}

class Settings : public ListenerTest, public ::testing::WithParamInterface<SettingsCase> {};

// The code a missing value, section or class id yields: the Win32 file-not-found error as an
// HRESULT.
const HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Every row starts from the same working setup; the first sets a shared CompID yet expects
// CLIENT1, so the listener's own section is read before the shared one.
const SettingsCase kCases[] = {
    {"SchedulerSectionWins", false,
     [] { ListenerTest::SetString(ListenerTest::Shared(), u"CompID", u"SHARED"); }, S_OK,
     u"CLIENT1", nullptr},
    {"ComponentSectionFallback", false,
     [] {
         ListenerTest::DeleteValue(ListenerTest::Own(), u"CompID");
         ListenerTest::SetString(ListenerTest::Shared(), u"CompID", u"SHARED");
     },
     S_OK, u"SHARED", nullptr},
    {"RequiredValueMissingEverywhere", false,
     [] { ListenerTest::DeleteValue(ListenerTest::Own(), u"ClientAddress"); }, kMissing, nullptr,
     nullptr},
    {"NoParcelClass", false, [] { ListenerTest::DeleteValue(u"", u"Parcel"); }, kMissing, nullptr,
     nullptr},
    {"CodecSectionWithoutClsid", false,
     [] { ListenerTest::SetString(ListenerTest::Own(), u"Protocol", u"Nothing"); }, kMissing,
     nullptr, "Module: KOV3_Trader, Function: Initialize"},
    {"CodecClassNotRegistered", false,
     [] {
         // A class id with nothing registered under it: creating the codec fails, and its
         // REGDB_E_CLASSNOTREG comes back from Start unchanged.
         ListenerTest::SetString(u"Schedulers\\S1\\Protocols\\FIX Protocol", u"CLSID",
                                 u"{00000000-1111-2222-3333-444444444444}");
     },
     REGDB_E_CLASSNOTREG, nullptr, nullptr},
    {"OutboundFallsBackToo", true,
     [] {
         ListenerTest::DeleteValue(ListenerTest::Own(), u"ServerPort");
         ListenerTest::SetNumber(ListenerTest::Shared(), u"ServerPort", 9);
     },
     S_OK, u"BROKER", nullptr},
    {"AuthenticationSizeBeyondItsText", true,
     [] {
         // A declared size of 10 for a 3-character text is refused with E_INVALIDARG and a log
         // entry.
         ListenerTest::SetString(ListenerTest::Own(), u"AuthenticationMessage", u"abc");
         ListenerTest::SetNumber(ListenerTest::Own(), u"AuthenticationMessageSize", 10);
     },
     E_INVALIDARG, nullptr, "AuthenticationMessageSize is larger"},
    {"ServerAddressTooLong", true,
     [] {
         ListenerTest::SetString(ListenerTest::Own(), u"ServerAddress", std::u16string(64, u'a'));
     },
     E_INVALIDARG, nullptr, "ServerAddress is longer than 63"},
};

TEST_P(Settings, AreReadOrRefused) {
    const auto& c = GetParam();
    if (c.outbound)
        ConfigureOutbound(9);
    else
        ConfigureInbound(9);
    // configure runs after the default setup, so each row edits a complete configuration rather
    // than building one.
    c.configure();
    const HRESULT hr =
        Start(c.outbound ? classes::kOutboundLink.clsid : classes::kInboundLink.clsid);
    EXPECT_EQ(hr, c.result);
    if (SUCCEEDED(hr)) {
        Bstr comp;
        ASSERT_EQ(listener_->get_CompID(comp.Put()), S_OK);
        EXPECT_EQ(comp.View(), c.comp_id);
    }
    if (c.report) {
        EXPECT_TRUE(WaitForEvent(c.report)) << c.report;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Settings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::listeners::test
