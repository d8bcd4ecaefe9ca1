// What the trader's idle check of its gateway link does with the gateway's answers: the
// trader component against the gateway stand-in in another process, whose answers the test
// scripts while both run. The check runs whenever the worker has waited Timeout (100 ms
// here) with nothing to deliver, in a live session or, with AutoConnect, always.
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/link_stand_in.h"

namespace mvr::trader::test {
namespace {

constexpr char kCommsText[] = "Problem with connection (MVR -> COMMS).";

class LinkCheckTest : public LinkStandInTest {
protected:
    static constexpr DWORD kLimitMs = 60'000;
    static constexpr std::uint64_t kLimitTicks = std::uint64_t{kLimitMs} * 10'000;

    // A live session with MaxMVR5DisconnectionTime set, the trader's clock standing at `start`.
    void StartWithLimit(std::uint64_t& start) {
        SetNumber(kTraderSection, u"MaxMVR5DisconnectionTime", kLimitMs);
        start = time::Clock::Now();
        time::Clock::SetFixed(start);
        ASSERT_EQ(Start(), S_OK);
        Logon(1, "98=0|108=3600|");
    }
    // The exchange goes away; two of the trader's checks have found it so.
    void ExchangeAway() {
        stand_in_.SetServiceNumber(u"ScriptedExchangeDown", 1);
        ASSERT_TRUE(AwaitMoreRecorded("down 0", 2));
    }
};

// The gateway's last callback to the trader failed: the trader releases its objects and
// registers again, without a word to the client.
TEST_F(LinkCheckTest, AFailedCallbackMakesTheTraderRegisterAgain) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    const std::size_t registered = RecordedStarting("register broker");
    ASSERT_GE(registered, 1u);
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 1);
    EXPECT_TRUE(WaitFor([&] {
        return RecordedStarting("unregister broker") >= 1 &&
               RecordedStarting("register broker") > registered;
    }));
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 0);
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
}

// The exchange connection down with no limit set: every check reports it, the client's
// session stays, however long it lasts.
TEST_F(LinkCheckTest, WithoutALimitTheExchangeBeingDownIsOnlyReported) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    stand_in_.SetServiceNumber(u"ScriptedExchangeDown", 1);
    ASSERT_TRUE(AwaitMoreRecorded("down 0", 3));
    // Half a minute on, short of the heartbeat interval the Logon set.
    ClockAhead(30);
    ASSERT_TRUE(AwaitMoreRecorded("down 0", 3));
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
    EXPECT_EQ(State(), 2);
    EXPECT_GE(TraderEvents("WARNING", kCommsText), 3u);
}

// MaxMVR5DisconnectionTime is in milliseconds. The first check that finds the exchange down
// starts the period; a check at its end logs the client out and resets the session. The
// trader's clock stands still, so only the test moves it.
TEST_F(LinkCheckTest, TheLimitEndsTheSessionAPeriodAfterTheFirstFailedCheck) {
    std::uint64_t start = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithLimit(start));
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();

    ASSERT_NO_FATAL_FAILURE(ExchangeAway());
    time::Clock::SetFixed(start + kLimitTicks - 1);
    ASSERT_TRUE(AwaitMoreRecorded("down 0", 3));
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty()) << "ended before the limit";
    EXPECT_EQ(State(), 2);

    time::Clock::SetFixed(start + kLimitTicks);
    ASSERT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE));
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE).front().Value(58), kCommsText);
    EXPECT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    EXPECT_TRUE(WaitState(1));
    EXPECT_TRUE(hook_->Fatal().empty());
}

// The limit ends the session while the host is slow to take what the session is owed before
// its INIT: the session is over as soon as the trader has said so. Were it still live, a
// check a period later would end it a second time, and that second Logout would reach the
// next client's connection as the first thing it hears.
TEST_F(LinkCheckTest, ASessionTheLimitEndedIsOverWhileItsLogoutIsStillOnItsWay) {
    std::uint64_t start = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithLimit(start));
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    hook_->Hold(LOGOUT_MESSAGE_TYPE);

    ASSERT_NO_FATAL_FAILURE(ExchangeAway());
    time::Clock::SetFixed(start + kLimitTicks);
    ASSERT_TRUE(hook_->WaitHeld());
    // Ended before its Logout was queued, so surely by now.
    EXPECT_EQ(State(), 1);
    // A period on, the exchange still away: the session is not ended again.
    time::Clock::SetFixed(start + 3 * kLimitTicks);
    hook_->Resume();
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE).size(), 1u);
    EXPECT_TRUE(hook_->Fatal().empty());
}

// The limit ended the session, but the listener still reads what the client sent before its
// line closes: an order taken then was meant for the session that is over. It is refused,
// saying so, and never reaches the gateway, though the exchange is back by then; the next
// Logon opens a session whose orders are judged again, not refused as late.
TEST_F(LinkCheckTest, AnOrderAfterTheLimitEndedTheSessionIsRefusedAndNotSent) {
    std::uint64_t start = 0;
    ASSERT_NO_FATAL_FAILURE(StartWithLimit(start));
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    ASSERT_NO_FATAL_FAILURE(ExchangeAway());
    time::Clock::SetFixed(start + kLimitTicks);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    stand_in_.SetServiceNumber(u"ScriptedExchangeDown", 0);

    const auto order = [](std::string_view id) {
        return "11=" + std::string(id) +
               "|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|1=ACC1|48=ALPHA|22=8|207=ABCD|"
               "55=ALPHA|54=1|38=1500|40=7|44=12.5|15=EUR|59=0|60=20260101-00:00:00|";
    };
    ASSERT_EQ(FromClient("35=D|", 2, order("LATE")), S_OK);
    ASSERT_TRUE(WaitFor([&] {
        return !hook_->OfType(REJECT_MESSAGE_TYPE).empty() || RecordedStarting("send 0 ") > 0;
    }));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects.front().Value(RefSeqNum), "2");
    EXPECT_EQ(rejects.front().Value(Text),
              "The session ended before the message reached the gateway; it was not sent.");
    EXPECT_EQ(RecordedStarting("send 0 "), 0u);

    // The next Logon opens a session: its order is judged again, not refused as late.
    const std::size_t logons = hook_->OfType(LOGON_MESSAGE_TYPE).size();
    ASSERT_EQ(FromClient("35=A|", 3, "98=0|108=3600|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, logons + 1));
    ASSERT_EQ(FromClient("35=D|", 4, order("NEXT")), S_OK);
    ASSERT_TRUE(WaitFor([&] {
        return hook_->OfType(REJECT_MESSAGE_TYPE).size() > 1 ||
               !hook_->OfType(kinds::EXECUTION_REPORT).empty();
    }));
    for (const auto& reject : hook_->OfType(REJECT_MESSAGE_TYPE)) {
        if (reject.Value(RefSeqNum) == "4") {
            EXPECT_NE(reject.Value(Text), rejects.front().Value(Text));
        }
    }
}

} // namespace
} // namespace mvr::trader::test
