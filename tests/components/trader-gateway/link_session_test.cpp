// The gateway registration as the client's FIX session sees it: made at start-up with
// AutoConnect, remade under a live session, refused by a gateway that is not the active one,
// and the numbering a Logon asks for. The trader component against the gateway stand-in.
#include "tests/components/trader-gateway/link_stand_in.h"

#include <algorithm>

namespace mvr::trader::test {
namespace {

constexpr char kNotActiveText[] = "*S* This gateway is not the active one.";

class LinkSessionTest : public LinkStandInTest {
protected:
    void SetUp() override {
        LinkStandInTest::SetUp();
        // The gateway's messages are FIX texts, which the trader's codec here reads.
        stand_in_.SetServiceNumber(u"ScriptedReplay", kFixTexts);
    }
    static constexpr DWORD kFixTexts = 2;
    static constexpr DWORD kCallbacksDuringReplay = 1;

    // The names (Text) of the gateway's messages that reached the client, in order: the
    // message parsed from the gateway's text, or carrying that text whole.
    std::vector<std::string> GatewayTexts() const {
        std::vector<std::string> names;
        for (const auto& m : hook_->Messages()) {
            if (const auto raw = m.Get(RawData)) {
                const std::size_t at = raw->find("\x01"
                                                 "58=");
                names.push_back(at == std::string::npos
                                    ? *raw
                                    : raw->substr(at + 4, raw->find('\x01', at + 4) - at - 4));
            } else if (m.type >= kFirstApplicationType && m.Get(Text)) {
                names.push_back(*m.Get(Text));
            }
        }
        return names;
    }
    static constexpr MessageType kFirstApplicationType{11};
    // Waits until the trader has registered once more than `before` times.
    bool AwaitRegistration(std::size_t before) {
        return WaitFor([&] { return RecordedStarting("register broker") > before; });
    }
};

TEST_F(LinkSessionTest, AutoConnectRegistersAtStartAndTheLogonUsesThatRegistration) {
    SetNumber(kTraderSection, u"AutoConnect", 1);
    ASSERT_EQ(Start(), S_OK);
    // Initialize's own run of the idle tasks registered, before any client came.
    EXPECT_EQ(RecordedStarting("register broker"), 1u);
    EXPECT_EQ(RecordedStarting("lost 0"), 1u);

    Logon(1, "98=0|108=3600|");
    EXPECT_EQ(RecordedStarting("register broker"), 1u);
    EXPECT_EQ(RecordedStarting("unregister broker"), 0u);
    // The message the start-up replay fetched was held for the session and reaches it.
    EXPECT_TRUE(WaitFor([&] { return GatewayTexts().size() == 1; }));
}

// The gateway failed a callback during a live session: while the trader registers again,
// the gateway replays what it missed and calls back with something new. Both reach the
// client in id order once the link stands, and the session goes on as before.
TEST_F(LinkSessionTest, RepliesThatCameWhileTheLinkWasRemadeReachTheClient) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    ASSERT_TRUE(WaitFor([&] { return GatewayTexts().size() == 1; })); // the Logon's replay
    const std::size_t registered = RecordedStarting("register broker");

    stand_in_.SetServiceNumber(u"ScriptedReplay", kFixTexts | kCallbacksDuringReplay);
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 1);
    ASSERT_TRUE(AwaitRegistration(registered));
    ASSERT_TRUE(WaitFor([&] { return GatewayTexts().size() >= 4; })) << GatewayTexts().size();
    const std::vector<std::string> expected{"lost", "lost", "both", "live"};
    EXPECT_EQ(GatewayTexts(), expected);
    EXPECT_EQ(State(), 2);

    ASSERT_EQ(FromClient("35=0|", 2), S_OK);
    EXPECT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
    EXPECT_TRUE(hook_->Fatal().empty());
    const auto numbers = SentNumbers();
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

// The link cannot be remade under a live session: the client is told why and its session
// starts over, and the trader keeps running.
TEST_F(LinkSessionTest, ARegistrationRefusedUnderALiveSessionLogsTheClientOut) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    stand_in_.SetServiceNumber(u"ScriptedRegisterRefused", 1);
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 1);
    ASSERT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE).front().Value(58), kNotActiveText);
    EXPECT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    EXPECT_TRUE(WaitState(1));
    EXPECT_TRUE(hook_->Fatal().empty());

    // Once the gateway takes registrations again, the client's next Logon is served.
    stand_in_.SetServiceNumber(u"ScriptedRegisterRefused", 0);
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 0);
    hook_->Clear();
    Logon(2, "98=0|108=3600|");
}

// A gateway that is not the active one refuses registration with either of two codes; the
// client hears the same either way.
struct StandbyCase {
    const char* name;
    DWORD backup_mode;   // 2: the stand-in starts as a standby (0x80042513)
    DWORD refuse_script; // 1: registrations refused with 0x80042508
};

constexpr StandbyCase kStandbyCases[] = {
    {"standby_not_in_group", 2, 0},
    {"module_in_illegal_state", 0, 1},
};

class StandbyLogonTest : public LinkSessionTest, public ::testing::WithParamInterface<StandbyCase> {
protected:
    void ConfigureStandIn() override {
        stand_in_.SetServiceNumber(u"BackupServerMode", GetParam().backup_mode);
        stand_in_.SetServiceNumber(u"ScriptedRegisterRefused", GetParam().refuse_script);
    }
};

TEST_P(StandbyLogonTest, TheLogonIsRefusedSayingThisGatewayIsNotTheActiveOne) {
    ASSERT_EQ(Start(), S_OK);
    const auto logout = RefusedLogon(1);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->Value(58), kNotActiveText);
    EXPECT_EQ(State(), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, StandbyLogonTest, ::testing::ValuesIn(kStandbyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A Logon carrying LastMsgSeqNumSend (6000) = 50 and MsgSeqNum 5: the client's messages go
// on from 6 and the trader's from 51, with or without AutoConnect. A later registration and
// a restart from the day's log never number backwards, whatever a later Logon asks.
class LogonNumberingTest : public LinkSessionTest, public ::testing::WithParamInterface<DWORD> {
protected:
    void SetUp() override {
        LinkSessionTest::SetUp();
        // Short test texts: the numbering is about the trader's own messages.
        stand_in_.SetServiceNumber(u"ScriptedReplay", 0);
    }
};

TEST_P(LogonNumberingTest, TheLogonSetsTheNumbersAndTheyNeverGoBack) {
    SetNumber(kTraderSection, u"AutoConnect", GetParam());
    ASSERT_EQ(Start(), S_OK);
    Logon(5, "98=0|108=3600|6000=50|");
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE).front().Seq(), 51u);
    // Enough client messages to run past the place the Logon took before it set the count.
    for (std::uint32_t seq = 6; seq <= 12; ++seq)
        ASSERT_EQ(FromClient("35=0|", seq), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 7));
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty());
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
    EXPECT_TRUE(hook_->Fatal().empty());
    auto numbers = SentNumbers();
    ASSERT_GE(numbers.size(), 2u);
    EXPECT_EQ(numbers[0], 51u);
    EXPECT_EQ(numbers[1], 52u);

    // Registered again under the session: the count goes on.
    const std::size_t registered = RecordedStarting("register broker");
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 1);
    ASSERT_TRUE(AwaitRegistration(registered));
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 0);
    const std::size_t heartbeats = hook_->OfType(HEARTBEAT_MESSAGE_TYPE).size();
    ASSERT_EQ(FromClient("35=0|", 13), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, heartbeats + 1));
    numbers = SentNumbers();
    for (std::size_t i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
    const std::uint32_t last = numbers.back();

    // A new trader reads the day's log back; a Logon asking for less is not followed.
    hook_->Clear();
    ASSERT_EQ(Start(), S_OK);
    Logon(14, "98=0|108=3600|6000=20|");
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE).front().Seq(), last + 1);
}

INSTANTIATE_TEST_SUITE_P(AutoConnect, LogonNumberingTest, ::testing::Values(0u, 1u),
                         [](const auto& info) {
                             return info.param ? std::string("on") : std::string("off");
                         });

} // namespace
} // namespace mvr::trader::test
