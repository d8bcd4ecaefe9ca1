// How the client's session ends, and how a Logon is refused, through the trader loaded as the
// host loads it with a scripted link in process. Each end is decided once, on the session as
// it stands then: a client's Logout is answered while the link is being remade, nothing of an
// ended session reaches the next connection before its Logon answer, and a client whose Logon
// is refused first gets everything it missed, so its engine's count never skips a number.
#include "trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/loopback_link.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mvr::trader::test {
namespace {

constexpr HRESULT kCommsDown = static_cast<HRESULT>(0x8004250A);
constexpr char kAwayText[] = "*S* The exchange connection is down.";
constexpr char kCreateFailed[] = "Broker's CoCreateInstanceEx failed";
// How long a held registration may wait for the test to let it go.
constexpr auto kRegistrationHeldBound = std::chrono::seconds(60);

// The gateway as the test scripts it: the exchange away behind it, or the link found damaged
// once, whose next registration waits until the test lets it go and then fails (a new
// connection that a relay holds, then drops); the registration after that succeeds.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool away = false;
    bool damaged = false;
    bool held = false;
    bool let_go = false;

    void Set(bool Script::*flag, bool value) {
        {
            const std::lock_guard lock(mutex);
            this->*flag = value;
        }
        changed.notify_all();
    }
    bool Get(bool Script::*flag) {
        const std::lock_guard lock(mutex);
        return this->*flag;
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kRegistrationHeldBound, [&] { return held; });
    }
    // A registration while damaged: held until let go, and failed.
    bool HoldRegistration() {
        std::unique_lock lock(mutex);
        if (!damaged)
            return false;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, kRegistrationHeldBound, [&] { return let_go; });
        held = false;
        damaged = false;
        return true;
    }
};

class ScriptedLink final : public LoopbackLink {
public:
    ScriptedLink(LinkReplies& replies, std::shared_ptr<Script> script)
        : LoopbackLink(replies), script_(std::move(script)) {}

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                     std::u16string& error) override {
        if (script_->HoldRegistration()) {
            error = text::Widen(kCreateFailed);
            return E_FAIL;
        }
        return LoopbackLink::Register(setup, user_id, error);
    }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        if (script_->Get(&Script::damaged)) {
            error = u"*S* The last callback to the client failed.";
            return E_FAIL;
        }
        if (script_->Get(&Script::away)) {
            error = text::Widen(kAwayText);
            return kCommsDown;
        }
        return LoopbackLink::IsConnectionOK(connection, error);
    }

private:
    std::shared_ptr<Script> script_;
};

class SessionEndTest : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<ScriptedLink>(r, script_); });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
    }
    void TearDown() override {
        script_->Set(&Script::let_go, true);
        TraderTest::TearDown();
    }
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// The link is found damaged under a live session and its registration waits on a gateway that
// does not take new connections. The client logs out meanwhile: its Logout is answered at
// once. It logs on again on a new connection: once the registration has failed, the first
// thing that connection hears is its Logon answer, not a Logout of the session that ended.
TEST_F(SessionEndTest, ALogoutWhileTheLinkIsRemadeIsAnsweredAndTheNextLogonIsHeardFirst) {
    Logon(1, "98=0|108=3600|");
    script_->Set(&Script::damaged, true);
    ASSERT_TRUE(script_->WaitHeld());

    ASSERT_EQ(FromClient("35=5|", 2), S_OK);
    EXPECT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE)) << Story();
    EXPECT_TRUE(script_->Get(&Script::held)) << "the registration ended meanwhile";

    const std::size_t next_connection = hook_->Messages().size();
    ASSERT_EQ(FromClient("35=A|", 3, "98=0|108=3600|"), S_OK);
    script_->Set(&Script::let_go, true);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 2)) << Story();
    ASSERT_TRUE(WaitState(2)) << Story();
    const auto heard = hook_->Messages();
    ASSERT_GT(heard.size(), next_connection);
    EXPECT_EQ(heard[next_connection].type, LOGON_MESSAGE_TYPE) << Story(next_connection);
    EXPECT_EQ(hook_->OfType(LOGOUT_MESSAGE_TYPE).size(), 1u) << Story();
    EXPECT_TRUE(hook_->Fatal().empty());
}

// The client's line dropped unnoticed and it logs on again while the link is being remade
// under its old session; the registration then fails. The old session ends with the reason, and
// the Logon waiting behind the registration is answered all the same, its session live.
TEST_F(SessionEndTest, ALogonWaitingWhileTheLinkIsRemadeIsAnsweredAfterTheOldSessionEnds) {
    Logon(1, "98=0|108=3600|");
    script_->Set(&Script::damaged, true);
    ASSERT_TRUE(script_->WaitHeld());
    ASSERT_EQ(FromClient("35=A|", 2, "98=0|108=3600|"), S_OK);
    script_->Set(&Script::let_go, true);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 2)) << Story();
    ASSERT_TRUE(WaitState(2)) << Story();
    const auto logouts = hook_->OfType(LOGOUT_MESSAGE_TYPE);
    ASSERT_EQ(logouts.size(), 1u) << Story();
    EXPECT_EQ(logouts.front().Value(Text), kCreateFailed);
    EXPECT_EQ(hook_->Messages().back().type, LOGON_MESSAGE_TYPE) << Story();
}

// The client logs out and logs on again while the worker is busy handing a message to the
// host, and the Logon that comes meanwhile from someone else on its line has the listeners
// started afresh: the INIT, taken late, finds the next connection's Logon answer queued. That
// answer still reaches the client, after the INIT, and its session stays live.
TEST_F(SessionEndTest, AnInitTakenLateLeavesTheNextConnectionItsAnswerAndItsSession) {
    Logon(1, "98=0|108=3600|");
    hook_->Hold(HEARTBEAT_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=1|", 2, "112=BUSY|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld());
    ASSERT_EQ(FromClient("35=5|", 3), S_OK);
    ASSERT_TRUE(WaitState(1));
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=3600|", "INTRUDER"), S_OK);
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=3600|"), S_OK);
    ASSERT_TRUE(WaitState(2));
    hook_->Resume();
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 2)) << Story();
    std::vector<MessageType> after_busy;
    bool busy = false;
    for (const auto& m : hook_->Messages()) {
        if (busy)
            after_busy.push_back(m.type);
        busy = busy || m.Value(TestReqID) == "BUSY";
    }
    EXPECT_EQ(after_busy, (std::vector<MessageType>{LOGOUT_MESSAGE_TYPE, INIT_MESSAGE_TYPE,
                                                    LOGON_MESSAGE_TYPE}))
        << Story();
    ASSERT_EQ(FromClient("35=1|", 5, "112=AFTER|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2)) << Story();
    EXPECT_EQ(State(), 2);
    EXPECT_TRUE(hook_->Fatal().empty());
}

// A client that went away while the trader refused its orders (each refusal numbered and
// stored) logs on again while the exchange is away.
class RefusedLogonTest : public SessionEndTest {
protected:
    static constexpr std::uint32_t kRefusedLogonSeq = 4;
    // The client's session with two orders refused (its numbers 2 and 3, the trader's 2 and
    // 3), which it never heard of; then the exchange goes away and the client logs on again.
    void RefusedAfterRefusals() {
        Logon(1, "98=0|108=30|");
        for (std::uint32_t seq = 2; seq <= 3; ++seq)
            ASSERT_EQ(FromClient("35=D|", seq, "11=R" + std::to_string(seq) + "|"), S_OK);
        ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE, 2)) << Story();
        script_->Set(&Script::away, true);
        refused_from_ = hook_->Messages().size();
        ASSERT_EQ(FromClient("35=A|", kRefusedLogonSeq, "98=0|108=30|"), S_OK);
        ASSERT_TRUE(hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE)) << Story();
    }
    // What the host was handed since the refused Logon.
    std::vector<Seen> SinceRefusal() const {
        const auto all = hook_->Messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(refused_from_), all.end()};
    }
    // The refusal's Logout has come, and the INIT after it unless the Logout answers the
    // client's own, after which the line closes as at the end of any session.
    bool Refused(bool init_follows = true) const {
        return WaitFor([&] {
            const auto since = SinceRefusal();
            const auto logout = std::find_if(since.begin(), since.end(), [](const Seen& m) {
                return m.type == LOGOUT_MESSAGE_TYPE;
            });
            return logout != since.end() &&
                   (!init_follows || std::any_of(logout, since.end(), [](const Seen& m) {
                       return m.type == INIT_MESSAGE_TYPE;
                   }));
        });
    }
    // The Logout follows every number before it: the client's engine, which counts a Logout
    // as the number it expects, skips nothing.
    void ExpectNothingSkippedBeforeTheLogout() const {
        std::uint32_t highest = 0;
        for (const auto& m : hook_->Messages()) {
            if (m.type == LOGOUT_MESSAGE_TYPE) {
                EXPECT_EQ(m.Seq(), highest + 1) << Story();
                EXPECT_EQ(m.Value(Text), kAwayText);
                return;
            }
            if (m.type == SEQUENCE_RESET_MESSAGE_TYPE)
                highest =
                    std::max(highest, static_cast<std::uint32_t>(std::stoul(m.Value(36))) - 1);
            else if (m.Get(MsgSeqNum))
                highest = std::max(highest, m.Seq());
        }
        ADD_FAILURE() << "no Logout: " << Story();
    }

    std::size_t refused_from_ = 0;
};

// The refused Logon is answered as a Logon, with a TestRequest, so that a client that missed
// something sees the gap and asks for it. Whatever the client says next is dealt with first;
// then the Logout says why and the listeners start afresh (a client's own Logout is answered
// with it). The session never goes live.
struct NextWord {
    const char* name;
    const char* type_field;
    const char* rest;
    MessageType answered_first; // what the trader sends before the Logout
    bool init_follows = true;   // the listeners start afresh after the Logout

    friend void PrintTo(const NextWord& w, std::ostream* os) { *os << w.name; }
};

constexpr NextWord kNextWords[] = {
    {"asks_for_what_it_missed", "35=2|", "7=2|16=0|", REJECT_MESSAGE_TYPE},
    {"answers_the_test_request", "35=0|", "112=ZARIX|", HEARTBEAT_MESSAGE_TYPE},
    {"sends_an_order", "35=D|",
     "11=AWAY|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|"
     "60=20260101-00:00:00|",
     REJECT_MESSAGE_TYPE},
    {"logs_out", "35=5|", "", UNKNOWN_MESSAGE_TYPE, false},
};

class NextWordTest : public RefusedLogonTest, public ::testing::WithParamInterface<NextWord> {};

TEST_P(NextWordTest, TheRefusedLogonIsAnsweredAndItsLogoutFollowsTheClientsNextWord) {
    const NextWord& word = GetParam();
    ASSERT_NO_FATAL_FAILURE(RefusedAfterRefusals());
    auto since = SinceRefusal();
    ASSERT_GE(since.size(), 2u);
    EXPECT_EQ(since[0].type, LOGON_MESSAGE_TYPE) << Story(refused_from_);
    EXPECT_EQ(since[1].type, TEST_REQUEST_MESSAGE_TYPE) << Story(refused_from_);
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty()) << "the Logout did not wait";

    ASSERT_EQ(FromClient(word.type_field, kRefusedLogonSeq + 1, word.rest), S_OK);
    ASSERT_TRUE(Refused(word.init_follows)) << Story(refused_from_);
    since = SinceRefusal();
    const auto logout = std::find_if(since.begin(), since.end(),
                                     [](const Seen& m) { return m.type == LOGOUT_MESSAGE_TYPE; });
    if (word.answered_first != UNKNOWN_MESSAGE_TYPE) {
        EXPECT_TRUE(std::any_of(since.begin(), logout, [&](const Seen& m) {
            return m.type == word.answered_first;
        })) << Story(refused_from_);
    }
    ExpectNothingSkippedBeforeTheLogout();
    EXPECT_EQ(State(), 1);
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
    EXPECT_TRUE(hook_->Fatal().empty());
}

INSTANTIATE_TEST_SUITE_P(Words, NextWordTest, ::testing::ValuesIn(kNextWords),
                         [](const auto& info) { return std::string(info.param.name); });

// The client asked for what it missed: both refusals are sent again, the refused Logon and
// its TestRequest are gap-filled, and the Logout comes after them all.
TEST_F(RefusedLogonTest, WhatTheClientMissedGoesBeforeTheLogout) {
    ASSERT_NO_FATAL_FAILURE(RefusedAfterRefusals());
    ASSERT_EQ(FromClient("35=2|", kRefusedLogonSeq + 1, "7=2|16=0|"), S_OK);
    ASSERT_TRUE(Refused()) << Story(refused_from_);
    std::vector<std::string> resent;
    for (const auto& m : SinceRefusal()) {
        if (m.type == LOGOUT_MESSAGE_TYPE)
            break;
        if (m.type == REJECT_MESSAGE_TYPE && m.Value(PossDupFlag) == "Y")
            resent.push_back(m.Value(RefSeqNum));
    }
    EXPECT_EQ(resent, (std::vector<std::string>{"2", "3"})) << Story(refused_from_);
    ExpectNothingSkippedBeforeTheLogout();
}

// A message above a gap in a refused Logon's session is dropped without asking for the gap:
// the session ends after it, before an answer could come, and the session the trader takes
// asks for it.
TEST_F(RefusedLogonTest, ItsSessionAsksForNoGap) {
    ASSERT_NO_FATAL_FAILURE(RefusedAfterRefusals());
    ASSERT_EQ(FromClient("35=0|", kRefusedLogonSeq + 2, "112=ZARIX|"), S_OK);
    ASSERT_TRUE(Refused()) << Story(refused_from_);
    EXPECT_TRUE(hook_->OfType(RESEND_REQUEST_MESSAGE_TYPE).empty()) << Story(refused_from_);
    ExpectNothingSkippedBeforeTheLogout();
}

// A client that says nothing after the refused Logon's answer hears the Logout once its
// heartbeat interval has passed without a word.
TEST_F(RefusedLogonTest, ASilentClientHearsTheLogoutAfterItsHeartbeatInterval) {
    ASSERT_NO_FATAL_FAILURE(RefusedAfterRefusals());
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
    ClockAhead(40);
    ASSERT_TRUE(Refused()) << Story(refused_from_);
    ExpectNothingSkippedBeforeTheLogout();
    EXPECT_EQ(State(), 1);
}

// The client comes back on a new connection before the refused Logon's Logout went: that
// Logout is for the connection that is gone, so the new one hears its own Logon answer first,
// and the Logout never comes.
TEST_F(RefusedLogonTest, ANewLogonIsAnsweredAndTheOldRefusalNeverFollows) {
    ASSERT_NO_FATAL_FAILURE(RefusedAfterRefusals());
    script_->Set(&Script::away, false);
    const std::size_t next_connection = hook_->Messages().size();
    ASSERT_EQ(FromClient("35=A|", kRefusedLogonSeq + 1, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(WaitState(2)) << Story(refused_from_);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 3)) << Story(refused_from_);
    EXPECT_EQ(hook_->Messages()[next_connection].type, LOGON_MESSAGE_TYPE)
        << Story(next_connection);
    ASSERT_EQ(FromClient("35=1|", kRefusedLogonSeq + 2, "112=STILL|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE)) << Story(refused_from_);
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty()) << Story(refused_from_);
    EXPECT_EQ(State(), 2);
}

} // namespace
} // namespace mvr::trader::test
