// What the host is handed and in which order: batches, the session queue before the out
// queue, and MsgSeqNums that rise by one in the order the host sees them, whichever
// threads queue the messages.
#include "trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/loopback_link.h"

#include <atomic>
#include <memory>
#include <thread>

namespace mvr::trader::test {
namespace {

std::string Order(int n) {
    return "11=O" + std::to_string(n) +
           "|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|60=20260101-"
           "00:00:"
           "00|";
}

void ExpectConsecutive(const std::vector<Seen>& messages, std::uint32_t first) {
    std::uint32_t expected = first;
    for (const auto& m : messages) {
        if (m.type < LOGON_MESSAGE_TYPE)
            continue;
        EXPECT_EQ(m.Seq(), expected) << m.type;
        ++expected;
    }
}

// A gateway that counts the orders sent to it, each answered before its send returns: the
// gateway thread sends them in turn, and a test can wait until their reports are queued.
class CountingLink final : public LoopbackLink {
public:
    CountingLink(LinkReplies& replies, std::shared_ptr<std::atomic<int>> sent)
        : LoopbackLink(replies), sent_(std::move(sent)) {}
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override {
        const HRESULT hr = LoopbackLink::Send(text, created, sent, error);
        ++*sent_;
        return hr;
    }

private:
    std::shared_ptr<std::atomic<int>> sent_;
};

class Delivery : public TraderTest {
protected:
    void StartCounting() {
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<CountingLink>(r, sent_); });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
    }
    // Waits until `count` orders were sent and answered.
    bool WaitSent(int count) const {
        return WaitFor([&] { return *sent_ >= count; });
    }

    std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Delivery, ASessionMessageLeavesFirstAndReportsInBatchesOfTen) {
    ASSERT_NO_FATAL_FAILURE(StartCounting());
    Logon();
    hook_->Hold();
    ASSERT_EQ(FromClient("35=1|", 2, "112=HOLD|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld()); // the worker is inside the host with the Heartbeat
    for (int n = 0; n < 12; ++n)
        ASSERT_EQ(FromClient("35=D|", 3 + n, Order(n)), S_OK);
    ASSERT_TRUE(WaitSent(12)); // their reports wait behind the Heartbeat
    ASSERT_EQ(FromClient("35=1|", 15, "112=AFTER|"), S_OK);
    hook_->Resume();
    ASSERT_TRUE(WaitFor([&] { return hook_->OfType(kinds::EXECUTION_REPORT).size() == 12; }));
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE, 2));
    const auto calls = hook_->Calls();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 2; i < calls.size(); ++i) // after INIT and the Logon answer
        sizes.push_back(calls[i].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 10, 2}));
    EXPECT_EQ(calls[3][0].Value(TestReqID), "AFTER"); // the session queue goes first
    EXPECT_EQ(calls[4][0].Value(ClOrdID), "O0");
    EXPECT_EQ(calls[4][0].Value(SenderSubID), "GW");
    EXPECT_EQ(State(), 3);
    ExpectConsecutive(hook_->Messages(), 1);
}

TEST_F(Delivery, AnInitLeavesBeforeQueuedReportsAndEmptiesTheSessionQueue) {
    ASSERT_NO_FATAL_FAILURE(StartCounting());
    Logon();
    ASSERT_EQ(FromClient("35=D|", 2, Order(1)), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    hook_->Hold();
    ASSERT_EQ(FromClient("35=1|", 3, "112=HOLD|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld());
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(FromClient("35=D|", 4 + n, Order(10 + n)), S_OK);
    ASSERT_TRUE(WaitSent(4));
    ASSERT_EQ(FromClient("35=1|", 7, "112=DROPPED|"), S_OK);
    ASSERT_EQ(FromClient("35=A|", 8, "98=0|108=30|", "STRANGER"), S_OK); // resets the session
    hook_->Resume();
    ASSERT_TRUE(WaitFor([&] { return hook_->OfType(kinds::EXECUTION_REPORT).size() == 4; }));
    const auto calls = hook_->Calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[calls.size() - 2][0].type, INIT_MESSAGE_TYPE);
    EXPECT_EQ(calls.back().size(), 3u);
    for (const auto& m : hook_->OfType(HEARTBEAT_MESSAGE_TYPE))
        EXPECT_NE(m.Value(TestReqID), "DROPPED");
    EXPECT_EQ(State(), 1);
}

// With WaitSecondMessageToSynchronize, what the gateway sends after the Logon is held until
// the client's next message has been taken, and then reaches the client.
TEST_F(Delivery, WithWaitSecondMessageRepliesWaitForTheClientsNextMessage) {
    SetNumber(kTraderSection, u"WaitSecondMessageToSynchronize", 1);
    LinkReplies* replies = nullptr;
    auto trader = CKOV5_Trader::Create([&](LinkReplies& r) {
        replies = &r;
        return LoopbackLink::Make(r);
    });
    ASSERT_NO_FATAL_FAILURE(StartMade(trader));
    ASSERT_EQ(FromClient("35=A|", 1, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE));
    EXPECT_EQ(State(), 1);
    const std::string report =
        Fix("35=8|37=R1|11=X|17=E1|150=0|39=0|55=ALPHA|54=1|151=1|14=0|6=0|");
    ASSERT_EQ(replies->Reply(0, text::Widen(report), 0x80000001u, VARIANT_FALSE, 0, 0), S_OK);
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty()) << "not held";
    ASSERT_EQ(FromClient("35=0|", 2), S_OK);
    EXPECT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    EXPECT_TRUE(WaitState(2));
}

// The session is open from its Logon's answer: a Logout that comes while the replies still
// wait for the client's second message ends it, and is answered.
TEST_F(Delivery, ALogoutBeforeTheRepliesAreLetGoIsAnswered) {
    SetNumber(kTraderSection, u"WaitSecondMessageToSynchronize", 1);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_EQ(FromClient("35=A|", 1, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=5|", 2), S_OK);
    EXPECT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE)) << Story();
}

// A message of a session that has ended meets a line already closed, and the host refuses
// it; before the worker hears so, the next client's Logon is answered. The refusal ends only
// the session the message was meant for: no INIT follows it, which would close the new
// client's line before it has its answer.
TEST_F(Delivery, ARefusalOfAnEndedSessionsMessageLeavesTheNextSessionOpen) {
    ASSERT_EQ(Start(), S_OK);
    Logon();
    hook_->FailWith(E_FAIL, HEARTBEAT_MESSAGE_TYPE);
    hook_->Hold(HEARTBEAT_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=1|", 2, "112=LATE|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld()); // the worker is inside the host with the Heartbeat
    ASSERT_EQ(FromClient("35=5|", 3), S_OK);
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(WaitState(2)) << Story(); // the new Logon is answered
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    hook_->Resume();
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 2)) << Story();
    hook_->FailWith(S_OK);
    ASSERT_EQ(FromClient("35=1|", 5, "112=AFTER|"), S_OK);
    ASSERT_TRUE(WaitFor([&] {
        const auto beats = hook_->OfType(HEARTBEAT_MESSAGE_TYPE);
        return !beats.empty() && beats.back().Value(TestReqID) == "AFTER";
    })) << Story();
    EXPECT_EQ(hook_->OfType(INIT_MESSAGE_TYPE).size(), inits) << Story();
    EXPECT_EQ(State(), 2);
}

// A gateway that goes away under a live session: once down it refuses orders and
// registrations, as a killed gateway does.
struct Vanishing {
    std::atomic<bool> down{false};
};

class VanishingLink final : public LoopbackLink {
public:
    VanishingLink(LinkReplies& replies, std::shared_ptr<Vanishing> state)
        : LoopbackLink(replies), state_(std::move(state)) {}
    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                     std::u16string& error) override {
        return Refused(error) ? E_FAIL : LoopbackLink::Register(setup, user_id, error);
    }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        return Refused(error) ? E_FAIL : LoopbackLink::IsConnectionOK(connection, error);
    }
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override {
        return Refused(error) ? E_FAIL : LoopbackLink::Send(text, created, sent, error);
    }

private:
    bool Refused(std::u16string& error) const {
        if (state_->down)
            error = u"*S* The gateway is away.";
        return state_->down;
    }

    std::shared_ptr<Vanishing> state_;
};

class VanishingDelivery : public TraderTest {
protected:
    // The trader on a link that goes away when `state_->down` is set, its client logged on.
    void StartLoggedOn() {
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<VanishingLink>(r, state_); });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        Logon();
    }

    std::shared_ptr<Vanishing> state_ = std::make_shared<Vanishing>();
};

// While the host takes the INIT that ends a refused session, the next client's Logon is
// already here (the listener took it as the line closed): its refusal reaches that client.
TEST_F(VanishingDelivery, TheNextClientsRefusalIsNotLostWhileTheInitIsHandedOn) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    state_->down = true;
    ASSERT_EQ(FromClient("35=A|", 2, "98=0|108=30|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE));
    // Held from here: the link check may have ended the session before the Logon, with an
    // INIT of its own.
    hook_->Hold(INIT_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=0|", 3, "112=ZARIX|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld());
    const std::size_t logons = hook_->OfType(LOGON_MESSAGE_TYPE).size();
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=30|"), S_OK);
    hook_->Resume();
    ASSERT_TRUE(hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE, 2));
    EXPECT_EQ(hook_->OfType(LOGON_MESSAGE_TYPE).size(), logons + 1);
    const std::size_t logouts = hook_->OfType(LOGOUT_MESSAGE_TYPE).size();
    ASSERT_EQ(FromClient("35=0|", 5, "112=ZARIX|"), S_OK);
    EXPECT_TRUE(hook_->WaitForType(LOGOUT_MESSAGE_TYPE, logouts + 1));
}

// The listener, busy with what a client floods it with, does not take the INIT that ends a
// refused session in time: the session is over all the same and the trader goes on, so the
// client's next Logon is answered once the gateway is back.
TEST_F(VanishingDelivery, AListenerTooBusyToTakeTheInitInTimeEndsOnlyTheSession) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    hook_->FailWith(HRESULT_FROM_WIN32(ERROR_TIMEOUT), INIT_MESSAGE_TYPE);
    state_->down = true;
    ASSERT_TRUE(RefusedLogon(2)) << Story();
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, 2));
    hook_->FailWith(S_OK);
    state_->down = false;
    const std::size_t logons = hook_->OfType(LOGON_MESSAGE_TYPE).size();
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=30|"), S_OK);
    EXPECT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, logons + 1));
    EXPECT_TRUE(hook_->Fatal().empty());
    // The answer leaves before the trader marks the session synchronised.
    EXPECT_TRUE(WaitState(2)); // logged on
}

// The gateway went away: an order is refused, then the client's new Logon is refused (answered,
// and once the client has answered the TestRequest, the Logout), and the session ends with an
// INIT. The client hears both refusals, in order, before the INIT.
TEST_F(VanishingDelivery, ARejectQueuedBeforeTheSessionsLastLogoutLeavesBeforeIt) {
    // No link check comes between: the order meets the gateway's own refusal.
    SetNumber(kTraderSection, u"Timeout", 60'000);
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    auto& state = state_;
    // The worker is parked in the host, so the refusals queue up behind it.
    hook_->Hold();
    ASSERT_EQ(FromClient("35=1|", 2, "112=HOLD|"), S_OK);
    ASSERT_TRUE(hook_->WaitHeld());
    state->down = true;
    ASSERT_EQ(FromClient("35=D|", 3, Order(1)), S_OK);
    ASSERT_EQ(FromClient("35=A|", 4, "98=0|108=30|"), S_OK);
    hook_->Resume();
    ASSERT_TRUE(hook_->WaitForType(TEST_REQUEST_MESSAGE_TYPE));
    ASSERT_EQ(FromClient("35=0|", 5, "112=ZARIX|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, 2));
    std::vector<MessageType> after_hold;
    bool held = false;
    for (const auto& m : hook_->Messages()) {
        if (held)
            after_hold.push_back(m.type);
        held = held || (m.type == HEARTBEAT_MESSAGE_TYPE && m.Value(TestReqID) == "HOLD");
    }
    EXPECT_EQ(after_hold, (std::vector<MessageType>{
                              REJECT_MESSAGE_TYPE, LOGON_MESSAGE_TYPE, TEST_REQUEST_MESSAGE_TYPE,
                              HEARTBEAT_MESSAGE_TYPE, LOGOUT_MESSAGE_TYPE, INIT_MESSAGE_TYPE}));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects.front().Value(RefSeqNum), "3");
    EXPECT_EQ(rejects.front().Value(Text), "*S* The gateway is away.");
    EXPECT_EQ(State(), 1);
}

// A client that keeps sending while the gateway is away keeps the worker busy, yet the link
// is still checked each Timeout: the session ends with the reason, and the client's next
// Logon can find the gateway again, rather than each order being refused until it pauses.
TEST_F(VanishingDelivery, ASteadyFlowOfOrdersDoesNotKeepTheLinkCheckAway) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    state_->down = true;
    bool logged_out = false;
    for (int n = 0; n < 300 && !logged_out; ++n) {
        ASSERT_EQ(FromClient("35=D|", 2 + n, Order(100 + n)), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logged_out = !hook_->OfType(LOGOUT_MESSAGE_TYPE).empty();
    }
    EXPECT_TRUE(logged_out);
    EXPECT_FALSE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

// The trader built with a link whose replies the test makes from several threads at once,
// each bringing the same gateway messages (as a live callback and a replay can), while the
// client's TestRequests bring session messages. Each message reaches the host once, in id
// order.
TEST_F(Delivery, MsgSeqNumsRiseByOneInTheOrderTheHostSeesThemUnderConcurrentReplies) {
    LinkReplies* replies = nullptr;
    auto trader = CKOV5_Trader::Create([&](LinkReplies& r) {
        replies = &r;
        return LoopbackLink::Make(r);
    });
    ASSERT_NO_FATAL_FAILURE(StartMade(trader));
    Logon();
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kEach; ++i) {
                const std::string report =
                    Fix("35=8|37=R" + std::to_string(i) +
                        "|11=X|17=E1|150=0|39=0|55=ALPHA|54=1|151=1|14=0|6=0|");
                replies->Reply(static_cast<std::int16_t>(t % 2 ? 0 : kReplayedConnection),
                               text::Widen(report), 0x80000000u + i, VARIANT_FALSE, 0, 0);
            }
        });
    for (int n = 0; n < 20; ++n)
        ASSERT_EQ(FromClient("35=1|", 2 + n, "112=T" + std::to_string(n) + "|"), S_OK);
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(WaitFor([&] {
        return hook_->OfType(kinds::EXECUTION_REPORT).size() >= kEach &&
               hook_->OfType(HEARTBEAT_MESSAGE_TYPE).size() == 20;
    }));
    ExpectConsecutive(hook_->Messages(), 1);
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(kEach));
    for (int i = 1; i <= kEach; ++i)
        EXPECT_EQ(reports[i - 1].Value(OrderID), "R" + std::to_string(i));
    // The log holds each number once, in the same order.
    trader_->Terminate(VARIANT_FALSE);
    std::uint32_t expected = 1;
    for (const auto& r : LogRecords()) {
        if (r.kind == 4) {
            EXPECT_EQ(r.seq, expected++);
        }
    }
    EXPECT_EQ(expected, 1u + 1 + kEach + 20);
}

} // namespace
} // namespace mvr::trader::test
