// Initialize with the settings as an operator writes them: the scheduler's section first,
// the component-wide section as the fallback, and the settings it cannot do without.
#include "trader_fixture.h"

#include "platform/eventlog/eventlog.h"

namespace mvr::trader::test {
namespace {

using Initialize = TraderTest;

// With the optional default connection ID deleted, Start still succeeds and leaves state 1, the
// three getters answer with the expected names, a null out-pointer gets E_INVALIDARG, and the log
// file exists.
TEST_F(Initialize, TheRequiredSettingsAloneAreEnough) {
    DeleteValue(kTraderSection, u"DefaultMVR5ConnectionID");
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(State(), 1);
    Bstr comp, sub, name;
    EXPECT_EQ(trader_->get_CompID(comp.Put()), S_OK);
    EXPECT_EQ(comp.View(), u"GATEWAY");
    EXPECT_EQ(trader_->get_SubID(sub.Put()), S_OK);
    EXPECT_EQ(sub.View(), u"GW");
    EXPECT_EQ(trader_->get_Name(name.Put()), S_OK);
    EXPECT_EQ(name.View(), u"trader");
    EXPECT_EQ(trader_->get_CompID(nullptr), E_INVALIDARG);
    EXPECT_TRUE(std::filesystem::exists(LogPath()));
}

// CompID is set in both sections and the scheduler's GATEWAY wins over SHARED; RemoteCompID exists
// only in the shared section, and its CLIENT1 reaches the host as the first INIT's TargetCompID.
TEST_F(Initialize, TheSchedulersSectionWinsAndTheSharedSectionFillsIn) {
    DeleteValue(kTraderSection, u"RemoteCompID");
    SetString(kSharedSection, u"RemoteCompID", u"CLIENT1");
    SetString(kSharedSection, u"CompID", u"SHARED");
    ASSERT_EQ(Start(), S_OK);
    Bstr comp;
    trader_->get_CompID(comp.Put());
    EXPECT_EQ(comp.View(), u"GATEWAY");
    EXPECT_EQ(hook_->OfType(INIT_MESSAGE_TYPE)[0].Value(TargetCompID), "CLIENT1");
}

// One case: the setting deleted from the scheduler's section, and text that some event-log entry
// must contain once Initialize fails.
struct Missing {
    const char16_t* name;
    const char* report;
};

class MissingSetting : public TraderTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingSetting, FailsInitializeWithItsReport) {
    DeleteValue(kTraderSection, GetParam().name);
    EXPECT_TRUE(FAILED(Start()));
    bool reported = false;
    // The report may sit anywhere in the log: the loop ORs over every entry, so one match is
    // enough.
    for (const auto& e : eventlog::ReadEntries(event_log_))
        reported = reported || e.text.find(GetParam().report) != std::string::npos;
    EXPECT_TRUE(reported) << GetParam().report;
    EXPECT_TRUE(hook_->Messages().empty()); // no worker, nothing handed over
}

// Each case deletes exactly one setting; the test's name is that setting narrowed, for example
// Timeout.
INSTANTIATE_TEST_SUITE_P(
    Initialize, MissingSetting,
    ::testing::Values(Missing{u"Timeout", "GetConfigNumber(TRADER_TIMEOUT_WSTR) error."},
                      Missing{u"KOV_Server", "GetConfigString(TRADER_KOV_SERVER_WSTR) error."},
                      Missing{u"CompID", "GetConfigString(TRADER_COMP_ID_WSTR) error."},
                      Missing{u"RemoteSubID", "GetConfigString(TRADER_REMOTE_SUB_ID_WSTR) error."},
                      Missing{u"LogDirectory", "GetConfigString(TRADER_LOG_DIRECTORY_WSTR) error."},
                      Missing{u"Protocol", "GetConfigString(PROTOCOL_CLSID_WSTR) error."},
                      Missing{u"TraderName", "GetConfigString(TRADER_NAME_WSTR) error."}),
    [](const auto& info) { return text::Narrow(info.param.name); });

// 511 characters is one past the limit the test's name gives; Start must answer E_INVALIDARG
// specifically, not just any failure.
TEST_F(Initialize, ALogDirectoryBeyond510CharactersIsRefused) {
    SetString(kTraderSection, u"LogDirectory", std::u16string(511, u'd'));
    EXPECT_EQ(Start(), E_INVALIDARG);
}

} // namespace
} // namespace mvr::trader::test
