// The trader catching up on the gateway's messages. An order that comes while the trader
// registers again waits for that, but not for ever: a catch-up that does not end within the
// bound gets the order refused, saying why, and the order is not sent. It waits apart, in
// turn with the others that wait, so the client's session messages are answered meanwhile.
// After a restart the trader asks for what it missed from its own connection's last id.
#include "trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "platform/eventlog/eventlog.h"
#include "tests/components/trader-gateway/loopback_link.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mvr::trader::test {
namespace {

constexpr auto kStuckBound = std::chrono::seconds(60);

// A gateway whose next link check fails once asked to, and whose replay then stays
// unanswered until the test lets it go (or kStuckBound passes), or is answered without its
// messages ever being delivered (unending); it records the id each replay is asked to start
// after.
struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool check_fails = false;
    int checks_failing = 0; // link checks still to fail, one after another
    bool replay_stuck = false;
    bool replay_unending = false;
    bool replay_entered = false;
    bool replay_returned = false;
    std::vector<std::uint32_t> afters;
    bool gone = false; // the link was destroyed
    // How long each order takes to send (set before the trader starts).
    std::chrono::milliseconds send_pause{0};

    void Set(bool& flag, bool value) {
        {
            const std::lock_guard lock(mutex);
            flag = value;
        }
        changed.notify_all();
    }
};

class StuckReplayLink final : public LoopbackLink {
public:
    StuckReplayLink(LinkReplies& replies, std::shared_ptr<Stuck> stuck)
        : LoopbackLink(replies), stuck_(std::move(stuck)),
          catch_up_(std::make_shared<ReplayGate>([&replies](LostMessage m, bool) {
              return replies.Reply(m.connection, m.text, m.id, m.sent, m.created, m.transmitted);
          })) {}
    ~StuckReplayLink() override {
        catch_up_->Close();
        stuck_->Set(stuck_->gone, true);
    }
    std::shared_ptr<ReplayGate> CatchUp() const override { return catch_up_; }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        {
            const std::lock_guard lock(stuck_->mutex);
            if (std::exchange(stuck_->check_fails, false))
                return E_FAIL;
            if (stuck_->checks_failing > 0) {
                --stuck_->checks_failing;
                return E_FAIL;
            }
        }
        return LoopbackLink::IsConnectionOK(connection, error);
    }
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after,
                         std::vector<LostMessage>& out, std::u16string& error) override {
        // As the remote link does, the catch-up is open from the moment the replay is asked.
        catch_up_->BeginReplay(connection, after);
        std::unique_lock lock(stuck_->mutex);
        stuck_->afters.push_back(after);
        if (stuck_->replay_stuck) {
            stuck_->replay_entered = true;
            stuck_->changed.notify_all();
            stuck_->changed.wait_for(lock, kStuckBound, [&] { return !stuck_->replay_stuck; });
        }
        if (stuck_->replay_unending) {
            // Asked for, and never delivered: the catch-up stays open while the link is free.
            stuck_->replay_entered = stuck_->replay_returned = true;
            stuck_->changed.notify_all();
            out.clear();
            return S_OK;
        }
        lock.unlock();
        const HRESULT hr = LoopbackLink::LostMessages(connection, after, out, error);
        catch_up_->EndReplay({});
        return hr;
    }

    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override {
        std::this_thread::sleep_for(stuck_->send_pause);
        return LoopbackLink::Send(text, created, sent, error);
    }

private:
    std::shared_ptr<Stuck> stuck_;
    std::shared_ptr<ReplayGate> catch_up_;
};

class CatchUp : public TraderTest {
protected:
    // `waiting`: the room for messages waiting for the catch-up.
    void StartLoggedOn(std::size_t waiting = kMaxWaiting) {
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<StuckReplayLink>(r, stuck_); }, waiting);
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        Logon(1, "98=0|108=3600|");
    }

    // A trader on the stuck link; replies_ is where its link delivers what the gateway sends.
    auto MakeTrader() {
        return CKOV5_Trader::Create([&](LinkReplies& r) {
            replies_ = &r;
            return std::make_unique<StuckReplayLink>(r, stuck_);
        });
    }
    // The gateway calls back an execution report.
    HRESULT CallBack(std::int16_t connection, std::uint32_t id) {
        const auto report =
            text::Widen(Fix("35=8|37=R" + std::to_string(id) +
                            "|11=X|17=E1|150=0|39=0|55=ALPHA|54=1|151=1|14=0|6=0|"));
        return replies_->Reply(connection, report, id, VARIANT_FALSE, 0, 0);
    }

    std::shared_ptr<Stuck> stuck_ = std::make_shared<Stuck>();
    LinkReplies* replies_ = nullptr;
};

TEST_F(CatchUp, AnOrderWaitsAtMostTheBoundForACatchUpThatDoesNotEnd) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    stuck_->Set(stuck_->replay_stuck, true);
    stuck_->Set(stuck_->check_fails, true);
    {
        // The link check registers again, and its replay stays unanswered.
        std::unique_lock lock(stuck_->mutex);
        ASSERT_TRUE(
            stuck_->changed.wait_for(lock, kStuckBound, [&] { return stuck_->replay_entered; }));
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(FromClient("35=D|", 2,
                         "11=W1|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|"
                         "40=7|44=10|60=20260101-00:00:00|"),
              S_OK);
    // It waits apart: the host's thread goes on.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    // Let go only past the bound, the catch-up finds the order refused already, not waiting
    // to be sent.
    std::this_thread::sleep_until(sent + kGatewayWait + std::chrono::seconds(1));
    stuck_->Set(stuck_->replay_stuck, false);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    EXPECT_EQ(rejects.front().Value(RefSeqNum), "2");
    EXPECT_EQ(rejects.front().Value(Text),
              "The trader is still catching up on the gateway's messages; the order was not "
              "sent.");
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// How a catch-up that does not end holds an order: the gateway's calls, held by a
// registration whose replay stays unanswered, or the replay asked for and never delivered
// (the calls free).
enum class Hold { link, replay };

class CatchingUp : public CatchUp {
protected:
    using Clock = std::chrono::steady_clock;

    // Logs on and lets the worker's link check begin a catch-up that does not end.
    void StartCatchingUp(Hold hold, std::size_t waiting = kMaxWaiting) {
        ASSERT_NO_FATAL_FAILURE(StartLoggedOn(waiting));
        stuck_->Set(hold == Hold::link ? stuck_->replay_stuck : stuck_->replay_unending, true);
        stuck_->Set(stuck_->check_fails, true);
        std::unique_lock lock(stuck_->mutex);
        ASSERT_TRUE(stuck_->changed.wait_for(lock, kStuckBound, [&] {
            return hold == Hold::link ? stuck_->replay_entered : stuck_->replay_returned;
        }));
        lock.unlock();
        if (hold == Hold::replay) {
            // Registered again, the session goes on.
            ASSERT_TRUE(WaitState(2)) << State();
        }
    }
    // Hands the client's message to the trader: the host's thread is never held by the
    // catch-up, whatever the message.
    void Send(std::string_view type, std::uint32_t seq, std::string_view rest) {
        const auto start = Clock::now();
        ASSERT_EQ(FromClient(type, seq, rest), S_OK);
        EXPECT_LT(Clock::now() - start, kTaken) << type << seq;
    }
    static std::string Order(int n) {
        return "11=W" + std::to_string(n) +
               "|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|"
               "60=20260101-00:00:00|";
    }
    static bool IsCatchingUpRefusal(const Seen& reject) {
        return reject.Value(Text) == "The trader is still catching up on the gateway's messages; "
                                     "the order was not sent.";
    }
    // The session ended with a Logout, after the refusal of each of `orders` orders that
    // waited, and nothing was sent.
    void ExpectRefusedBeforeTheLogout(std::size_t orders) const {
        std::vector<MessageType> order;
        for (const auto& m : hook_->Messages())
            if (m.type == REJECT_MESSAGE_TYPE || m.type == LOGOUT_MESSAGE_TYPE)
                order.push_back(m.type);
        std::vector<MessageType> expected(orders, REJECT_MESSAGE_TYPE);
        expected.push_back(LOGOUT_MESSAGE_TYPE);
        EXPECT_EQ(order, expected);
        for (const auto& reject : hook_->OfType(REJECT_MESSAGE_TYPE))
            EXPECT_TRUE(IsCatchingUpRefusal(reject)) << reject.Value(Text);
        EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
    }

    // How long the host's thread may take over one client message.
    static constexpr auto kTaken = std::chrono::seconds(2);
    // What delivery and scheduling may add to a bound.
    static constexpr auto kSlack = std::chrono::seconds(3);
};

class CatchUpBurst : public CatchingUp, public ::testing::WithParamInterface<Hold> {};

// A burst of orders and a TestRequest during a catch-up that does not end: each order is
// answered within the bound from when it came, not one bound after another, and the
// TestRequest is never held behind an order waiting for the catch-up, nor behind the call
// that fetches what was missed when that call is stuck.
TEST_P(CatchUpBurst, EachMessageOfABurstIsAnsweredWithinTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(GetParam()));
    const auto sent = Clock::now();
    for (int n = 1; n <= 3; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)));
    ASSERT_NO_FATAL_FAILURE(Send("35=1|", 5, "112=TR1|"));
    // The TestRequest is answered at once, the orders at the bound, the stuck call aside.
    ASSERT_TRUE(WaitForTypeUntil(HEARTBEAT_MESSAGE_TYPE, 1, sent + kSlack));
    EXPECT_LT(hook_->OfType(REJECT_MESSAGE_TYPE).size(), 3u);
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, 3, sent + kGatewayWait + kSlack));
    EXPECT_GE(Clock::now() - sent, kGatewayWait - std::chrono::seconds(1));
    stuck_->Set(stuck_->replay_stuck, false);
    const auto heartbeats = hook_->OfType(HEARTBEAT_MESSAGE_TYPE);
    EXPECT_EQ(heartbeats.front().Value(TestReqID), "TR1");
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), 3u);
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 2));
        EXPECT_TRUE(IsCatchingUpRefusal(rejects[i])) << rejects[i].Value(Text);
    }
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// A client that logs out while its orders wait for the catch-up is answered at once, and
// hears of each of them first.
TEST_F(CatchingUp, ALogoutIsAnsweredAtOnceAfterTheRefusalsOfTheWaitingOrders) {
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::replay));
    const auto sent = Clock::now();
    for (int n = 1; n <= 2; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)));
    ASSERT_NO_FATAL_FAILURE(Send("35=5|", 4, ""));
    ASSERT_TRUE(WaitForTypeUntil(LOGOUT_MESSAGE_TYPE, 1, sent + kSlack));
    ExpectRefusedBeforeTheLogout(2);
}

// So does a client whose session the trader ends, its link to the gateway lost while its
// orders wait for the catch-up.
TEST_F(CatchingUp, ASessionTheTraderEndsHearsOfTheWaitingOrdersFirst) {
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::replay));
    const auto sent = Clock::now();
    for (int n = 1; n <= 2; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)));
    {
        // The next link check fails, and so does the one after registering again.
        const std::lock_guard lock(stuck_->mutex);
        stuck_->checks_failing = 2;
    }
    ASSERT_TRUE(WaitForTypeUntil(LOGOUT_MESSAGE_TYPE, 1, sent + kSlack));
    ExpectRefusedBeforeTheLogout(2);
}

// The room for what waits is bounded: an order that finds it full waits for room (the client
// is slowed by its line), which comes once the gateway has taken nothing for the bound and
// what waited is refused; it then waits a bound of its own. Every order is refused, in the
// order they came.
TEST_F(CatchingUp, AnOrderThatFindsTheWaitingRoomFullWaitsForRoom) {
    constexpr std::size_t kRoom = 4;
    constexpr int kOrders = 6;
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::replay, kRoom));
    const auto sent = Clock::now();
    for (int n = 1; n <= kOrders; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)), S_OK);
    // The host's thread waited for room until what waited was refused.
    EXPECT_GE(Clock::now() - sent, kGatewayWait - std::chrono::seconds(1));
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, kOrders, sent + 2 * kGatewayWait + kSlack));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), static_cast<std::size_t>(kOrders));
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 2));
        EXPECT_TRUE(IsCatchingUpRefusal(rejects[i])) << rejects[i].Value(Text);
    }
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// Orders that waited for a catch-up that ends within the bound are sent once it has, in the
// order they came.
TEST_F(CatchingUp, OrdersThatWaitedAreSentInTurnOnceTheCatchUpEnds) {
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::link));
    for (int n = 1; n <= 3; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stuck_->Set(stuck_->replay_stuck, false);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 3));
    std::vector<std::string> sent;
    for (const auto& report : hook_->OfType(kinds::EXECUTION_REPORT))
        sent.push_back(report.Value(ClOrdID));
    EXPECT_EQ(sent, (std::vector<std::string>{"W1", "W2", "W3"}));
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

// Once the catch-up has ended, what waited for it is sent in turn, and what the client sends
// meanwhile waits for that rather than being refused for want of room, however much it is.
TEST_F(CatchingUp, WhatComesWhileTheWaitingRoomDrainsWaitsForItsTurn) {
    // Sending takes longer than taking a message, and the room is small: what comes after the
    // catch-up would fill it many times over.
    constexpr std::size_t kRoom = 4;
    constexpr int kOrders = 40;
    stuck_->send_pause = std::chrono::milliseconds(50);
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::link, kRoom));
    ASSERT_NO_FATAL_FAILURE(Send("35=D|", 2, Order(1)));
    stuck_->Set(stuck_->replay_stuck, false);
    for (int n = 2; n <= kOrders; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)), S_OK);
    // Each order is answered, by its report or by a refusal.
    ASSERT_TRUE(WaitFor([&] {
        return hook_->OfType(kinds::EXECUTION_REPORT).size() +
                   hook_->OfType(REJECT_MESSAGE_TYPE).size() >=
               static_cast<std::size_t>(kOrders);
    }));
    ASSERT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty())
        << hook_->OfType(REJECT_MESSAGE_TYPE).front().Value(Text);
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    for (int n = 1; n <= kOrders; ++n)
        ASSERT_EQ(reports[static_cast<std::size_t>(n - 1)].Value(ClOrdID), "W" + std::to_string(n));
}

class StopWhileWaiting : public CatchingUp, public ::testing::WithParamInterface<Hold> {};

// The trader stops (the host stops) while orders wait for a catch-up that does not end: each
// is refused, and the refusal numbered, logged and handed to the host before the TERM, so the
// client hears of it now or, asking again, at its next logon; the stop takes no longer than
// its bound, whatever call to the gateway is under way.
TEST_P(StopWhileWaiting, EachWaitingOrderIsRefusedAndStoredBeforeTheTerm) {
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(GetParam()));
    for (int n = 1; n <= 3; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 1), Order(n)));
    const auto stop = Clock::now();
    trader_->Terminate(VARIANT_FALSE);
    EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(kWorkerStopMs));
    std::vector<MessageType> last;
    for (const auto& m : hook_->Messages())
        if (m.type == REJECT_MESSAGE_TYPE || m.type == TERM_MESSAGE_TYPE)
            last.push_back(m.type);
    EXPECT_EQ(last, (std::vector<MessageType>{REJECT_MESSAGE_TYPE, REJECT_MESSAGE_TYPE,
                                              REJECT_MESSAGE_TYPE, TERM_MESSAGE_TYPE}));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 2));
        EXPECT_TRUE(IsCatchingUpRefusal(rejects[i])) << rejects[i].Value(Text);
    }
    // Stored: the day's log holds each refusal under the number it went out with.
    std::vector<std::uint32_t> logged;
    for (const auto& r : LogRecords())
        if (r.kind == 4 && r.type == REJECT_MESSAGE_TYPE)
            logged.push_back(r.seq);
    std::vector<std::uint32_t> numbers;
    for (const auto& reject : rejects)
        numbers.push_back(reject.Seq());
    EXPECT_EQ(logged, numbers);
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
    // A call left under way at the stop ends on its own once the gateway answers.
    stuck_->Set(stuck_->replay_stuck, false);
    trader_.Reset();
    std::unique_lock lock(stuck_->mutex);
    EXPECT_TRUE(stuck_->changed.wait_for(lock, kStuckBound, [&] { return stuck_->gone; }));
}

INSTANTIATE_TEST_SUITE_P(Holds, StopWhileWaiting, ::testing::Values(Hold::link, Hold::replay),
                         [](const auto& info) {
                             return info.param == Hold::link ? "LinkHeld" : "ReplayUndelivered";
                         });

// The host takes the refusals of what waited at a stop more slowly than the stop's bound (it
// holds the first one past it): what is left is still numbered and logged, so the client gets
// it when it asks at its next logon.
TEST_F(CatchingUp, RefusalsTheHostTakesTooSlowlyAtAStopAreStillStored) {
    constexpr int kOrders = 5;
    ASSERT_NO_FATAL_FAILURE(StartCatchingUp(Hold::replay));
    // The worker is inside the host with a Heartbeat while the stop refuses what waits.
    hook_->Hold(HEARTBEAT_MESSAGE_TYPE);
    ASSERT_NO_FATAL_FAILURE(Send("35=1|", 2, "112=HOLD|"));
    ASSERT_TRUE(hook_->WaitHeld());
    for (int n = 1; n <= kOrders; ++n)
        ASSERT_NO_FATAL_FAILURE(Send("35=D|", static_cast<std::uint32_t>(n + 2), Order(n)));
    auto stop = std::async(std::launch::async, [&] { trader_->Terminate(VARIANT_FALSE); });
    ASSERT_TRUE(WaitState(kTerminated));
    // The Heartbeat goes; the first refusal handed over at the stop is held past its bound.
    hook_->Hold(REJECT_MESSAGE_TYPE);
    ASSERT_TRUE(hook_->WaitHeld());
    std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerStopMs) + std::chrono::seconds(1));
    hook_->Resume();
    stop.wait();
    ASSERT_TRUE(hook_->WaitForType(TERM_MESSAGE_TYPE));
    std::vector<std::uint32_t> logged;
    for (const auto& r : LogRecords())
        if (r.kind == 4 && r.type == REJECT_MESSAGE_TYPE)
            logged.push_back(r.seq);
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(kOrders));
    for (std::size_t i = 1; i < logged.size(); ++i)
        EXPECT_EQ(logged[i], logged[0] + i);
    // What the host took is the first of them.
    const auto handed = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_FALSE(handed.empty());
    for (std::size_t i = 0; i < handed.size(); ++i)
        EXPECT_EQ(handed[i].Seq(), logged[i]);
}

// A gateway that holds what the trader missed: a catch-up fetches it a piece at a time from
// the log the test fills, and the test can make the fetches fail after the first.
struct Backlog {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::u16string>> stored; // by id
    bool check_fails = false;
    int fetches_ok = 0;   // the fetches still to succeed before fetches fail
    bool failing = false; // fetches fail (after fetches_ok)
    int fetches_free = 0; // the fetches still to answer before fetches wait, while holding
    bool holding = false; // fetches wait (after fetches_free) until let go
    bool held = false;    // a fetch waits now
    // The link's delivery of this replayed id waits until let go (0: none does).
    std::uint32_t delivery_held = 0;
    bool delivering = false; // that delivery waits now
    std::condition_variable changed;
    std::vector<std::uint32_t> afters;

    void Store(std::uint32_t id, std::string_view text) {
        const std::lock_guard lock(mutex);
        stored.emplace_back(id, text::Widen(text));
    }
    void FailAfter(int ok) {
        const std::lock_guard lock(mutex);
        fetches_ok = ok;
        failing = true;
    }
    void Set(bool& flag, bool value) {
        {
            const std::lock_guard lock(mutex);
            flag = value;
        }
        changed.notify_all();
    }
    void HoldAfter(int free) {
        const std::lock_guard lock(mutex);
        fetches_free = free;
        holding = true;
    }
    // The link delivers the replayed `id`: the delivery the test holds waits until let go.
    void AwaitDelivery(std::uint32_t id, bool replayed) {
        std::unique_lock lock(mutex);
        if (!replayed || id != delivery_held)
            return;
        delivering = true;
        changed.notify_all();
        changed.wait_for(lock, kStuckBound, [&] { return delivery_held == 0; });
        delivering = false;
    }
    // With mutex held: a fetch past the free ones waits while the test holds them.
    void AwaitLetGo(std::unique_lock<std::mutex>& lock) {
        if (!holding || fetches_free-- > 0)
            return;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, kStuckBound, [&] { return !holding; });
        held = false;
    }
};

// The link's catch-up as the remote link has it, over the test's backlog.
class PiecewiseLink final : public LoopbackLink {
public:
    static constexpr std::size_t kPiece = 4;

    PiecewiseLink(LinkReplies& replies, std::shared_ptr<Backlog> backlog)
        : LoopbackLink(replies), backlog_(std::move(backlog)),
          gate_(std::make_shared<ReplayGate>(
              [&replies, backlog = backlog_](LostMessage m, bool replayed) {
                  backlog->AwaitDelivery(m.id, replayed);
                  return replies.Reply(static_cast<std::int16_t>(
                                           m.connection + (replayed ? kReplayedConnection : 0)),
                                       m.text, m.id, m.sent, m.created, m.transmitted);
              },
              ReplayGate::Hooks{
                  .waiting = [&replies] { replies.CatchUpHolds(); },
                  .fetch =
                      [this](std::int16_t, std::uint32_t after, std::size_t most,
                             std::vector<LostMessage>& piece,
                             std::u16string& error) { return Fetch(after, most, piece, error); },
                  .failure =
                      [&replies](HRESULT hr, std::u16string_view function,
                                 std::u16string_view text) { replies.Failed(hr, function, text); }},
              CatchUpLimits{kPiece})) {}
    ~PiecewiseLink() override { gate_->Close(); }
    std::shared_ptr<ReplayGate> CatchUp() const override { return gate_; }

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                     std::u16string& error) override {
        gate_->Hold(setup.connection);
        return LoopbackLink::Register(setup, user_id, error);
    }
    HRESULT Unregister(std::u16string& error) override {
        gate_->Release();
        return LoopbackLink::Unregister(error);
    }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        {
            const std::lock_guard lock(backlog_->mutex);
            if (std::exchange(backlog_->check_fails, false))
                return E_FAIL;
        }
        return LoopbackLink::IsConnectionOK(connection, error);
    }
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after,
                         std::vector<LostMessage>& out, std::u16string& error) override {
        out.clear();
        gate_->BeginReplay(connection, after);
        return gate_->FetchNext(error);
    }

private:
    HRESULT Fetch(std::uint32_t after, std::size_t most, std::vector<LostMessage>& piece,
                  std::u16string& error) {
        std::unique_lock lock(backlog_->mutex);
        backlog_->AwaitLetGo(lock);
        backlog_->afters.push_back(after);
        if (backlog_->failing && backlog_->fetches_ok-- <= 0) {
            error = u"*S* Can NOT Get Lost Messages";
            return RPC_E_TIMEOUT;
        }
        for (const auto& [id, text] : backlog_->stored)
            if (id > after && piece.size() < most)
                piece.push_back({text, id, 1, 2});
        return S_OK;
    }

    std::shared_ptr<Backlog> backlog_;
    std::shared_ptr<ReplayGate> gate_;
};

class PiecewiseCatchUp : public CatchingUp {
protected:
    void StartLoggedOn() {
        auto trader = CKOV5_Trader::Create([&](LinkReplies& r) {
            auto link = std::make_unique<PiecewiseLink>(r, backlog_);
            gate_ = link->CatchUp();
            return link;
        });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        Logon(1, "98=0|108=3600|");
    }
    static std::string Report(std::uint32_t id) {
        const std::string n = std::to_string(id);
        return Fix("35=8|37=R" + n + "|11=X" + n + "|17=E" + n +
                   "|150=0|39=0|55=ALPHA|54=1|151=1|14=0|6=0|");
    }
    // The gateway holds reports 1 to `missed` the trader has not seen, and the next link check
    // finds the link cut: registered again, the trader catches up on them.
    void MissAndCut(std::uint32_t missed) {
        for (std::uint32_t id = 1; id <= missed; ++id)
            backlog_->Store(id, Report(id));
        backlog_->Set(backlog_->check_fails, true);
    }
    // The gateway's ids of the reports the client was handed, in order.
    std::vector<std::uint32_t> ReportedIds() const {
        std::vector<std::uint32_t> ids;
        for (const auto& report : hook_->OfType(kinds::EXECUTION_REPORT))
            if (const auto id = report.Get(SecondaryOrderID))
                ids.push_back(static_cast<std::uint32_t>(std::stoul(*id)));
        return ids;
    }
    // The trader's errors whose text holds `part`.
    std::size_t Errors(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& e : mvr::eventlog::ReadEntries(event_log_))
            if (e.type == "ERROR" && e.text.find(part) != std::string::npos)
                ++n;
        return n;
    }
    static std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t last) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = first; id <= last; ++id)
            ids.push_back(id);
        return ids;
    }

    std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
    std::shared_ptr<ReplayGate> gate_;
};

// Registered again after a cut, the trader has more to catch up on than one piece, and the
// second piece cannot be fetched. It does not skip it: nothing past what was fetched reaches
// the client, the callbacks that come meanwhile included, an order waits for the catch-up
// and is refused at its bound saying why, the session goes on, the failure is reported, and
// the next link check fetches again; then every id reaches the client, once, in order.
TEST_F(PiecewiseCatchUp, AFetchThatFailsIsFetchedAgainAndNothingIsSkipped) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    constexpr std::uint32_t kMissed = 10;
    backlog_->FailAfter(1);
    MissAndCut(kMissed);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, PiecewiseLink::kPiece));
    ASSERT_TRUE(WaitFor([&] { return gate_->Stalled(); }));
    // The exchange goes on: its callbacks are kept, and fetched too.
    for (const std::uint32_t id : {kMissed + 1, kMissed + 2}) {
        backlog_->Store(id, Report(id));
        ASSERT_EQ(gate_->Live({text::Widen(Report(id)), id, 1, 2}), S_OK);
    }
    const auto sent = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Send("35=D|", 2, Order(1)));
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, 1, sent + kGatewayWait + kSlack));
    EXPECT_TRUE(IsCatchingUpRefusal(hook_->OfType(REJECT_MESSAGE_TYPE).front()));
    EXPECT_EQ(ReportedIds(), Range(1, PiecewiseLink::kPiece));
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(WaitFor([&] { return Errors("could not fetch what it missed after id 4") > 0; }));
    {
        // At the Logon, then at the registration after the cut; then again and again from
        // the last id taken.
        const std::lock_guard lock(backlog_->mutex);
        ASSERT_GT(backlog_->afters.size(), 3u) << "fetched again at the link checks";
        EXPECT_EQ(backlog_->afters[1], 0u);
        for (std::size_t i = 2; i < backlog_->afters.size(); ++i)
            EXPECT_EQ(backlog_->afters[i], PiecewiseLink::kPiece);
    }

    backlog_->Set(backlog_->failing, false);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kMissed + 2)) << ReportedIds().size();
    EXPECT_TRUE(WaitFor([&] { return gate_->CaughtUp(); }));
    EXPECT_EQ(ReportedIds(), Range(1, kMissed + 2));
    EXPECT_EQ(State(), 3);
}

// The catch-up's next piece is fetched and the gateway does not answer: the client's
// TestRequest is answered meanwhile, for the thread that hands the client its messages never
// waits for the gateway; once the gateway answers, the rest comes, once, in order.
TEST_F(PiecewiseCatchUp, TheClientIsAnsweredWhileAPieceIsFetched) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    constexpr std::uint32_t kMissed = 10;
    backlog_->HoldAfter(1);
    MissAndCut(kMissed);
    {
        std::unique_lock lock(backlog_->mutex);
        ASSERT_TRUE(backlog_->changed.wait_for(lock, kStuckBound, [&] { return backlog_->held; }));
    }
    ASSERT_NO_FATAL_FAILURE(Send("35=1|", 2, "112=FETCHING|"));
    const bool answered = WaitForTypeUntil(HEARTBEAT_MESSAGE_TYPE, 1, Clock::now() + kSlack);
    // Nor does the piece fetched already wait for the next.
    const bool first_piece =
        WaitForTypeUntil(kinds::EXECUTION_REPORT, PiecewiseLink::kPiece, Clock::now() + kSlack);
    bool still_held = false;
    {
        const std::lock_guard lock(backlog_->mutex);
        still_held = backlog_->held;
    }
    backlog_->Set(backlog_->holding, false);
    ASSERT_TRUE(answered) << "the TestRequest waited for the fetch";
    EXPECT_TRUE(first_piece) << "the first piece waited for the second";
    EXPECT_TRUE(still_held) << "the fetch ended meanwhile";
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE).front().Value(TestReqID), "FETCHING");
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kMissed)) << ReportedIds().size();
    EXPECT_TRUE(WaitFor([&] { return gate_->CaughtUp(); }));
    EXPECT_EQ(ReportedIds(), Range(1, kMissed));
}

// The worker delivers a piece of the catch-up, and that takes long: the gateway's callbacks
// that come meanwhile are answered at once, so none waits behind the piece at the gateway and
// the gateway's queue for the trader holds nothing stale once the catch-up ends; each reaches
// the client once, in order, and an order right after the catch-up is answered as before it.
TEST_F(PiecewiseCatchUp, CallbacksAreAnsweredAtOnceWhileAPieceIsDelivered) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    constexpr std::uint32_t kMissed = 12;
    constexpr std::uint32_t kLive = 8;
    {
        const std::lock_guard lock(backlog_->mutex);
        backlog_->delivery_held = PiecewiseLink::kPiece + 2;
    }
    MissAndCut(kMissed);
    {
        std::unique_lock lock(backlog_->mutex);
        ASSERT_TRUE(
            backlog_->changed.wait_for(lock, kStuckBound, [&] { return backlog_->delivering; }));
    }
    // The gateway's notification thread, one callback after the other.
    auto calls = std::async(std::launch::async, [&] {
        for (std::uint32_t id = kMissed + 1; id <= kMissed + kLive; ++id) {
            backlog_->Store(id, Report(id));
            if (gate_->Live({text::Widen(Report(id)), id, 1, 2}) != S_OK)
                return false;
        }
        return true;
    });
    const bool answered = calls.wait_for(kStuckBound) == std::future_status::ready;
    bool still_held = false;
    {
        const std::lock_guard lock(backlog_->mutex);
        still_held = backlog_->delivering;
        backlog_->delivery_held = 0;
    }
    backlog_->changed.notify_all();
    EXPECT_TRUE(answered) << "a callback waited for the piece's delivery";
    EXPECT_TRUE(still_held) << "the piece's delivery ended meanwhile";
    EXPECT_TRUE(calls.get());
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kMissed + kLive))
        << ReportedIds().size();
    ASSERT_TRUE(WaitFor([&] { return gate_->CaughtUp(); }));
    EXPECT_EQ(ReportedIds(), Range(1, kMissed + kLive));

    ASSERT_NO_FATAL_FAILURE(Send("35=D|", 2, Order(1)));
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kMissed + kLive + 1));
    EXPECT_EQ(hook_->OfType(kinds::EXECUTION_REPORT).back().Value(ClOrdID), "W1");
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

INSTANTIATE_TEST_SUITE_P(Holds, CatchUpBurst, ::testing::Values(Hold::link, Hold::replay),
                         [](const auto& info) {
                             return info.param == Hold::link ? "LinkHeld" : "ReplayUndelivered";
                         });

// Each connection numbers its texts itself, and a trader hears the broadcasts of every
// connection: one of another connection, numbered far ahead, must not become the point the
// trader's own connection is replayed from after a restart, or its replies in between are
// never asked for.
TEST_F(CatchUp, AfterARestartTheReplayStartsAtTheOwnConnectionsLastId) {
    ASSERT_NO_FATAL_FAILURE(StartMade(MakeTrader()));
    Logon();
    ASSERT_EQ(CallBack(0, 10), S_OK);
    ASSERT_EQ(CallBack(2, 1000), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    trader_->Terminate(VARIANT_FALSE);
    trader_.Reset();

    ASSERT_NO_FATAL_FAILURE(StartMade(MakeTrader()));
    Logon(2);
    const std::lock_guard lock(stuck_->mutex);
    ASSERT_EQ(stuck_->afters.size(), 2u);
    EXPECT_EQ(stuck_->afters.back(), 10u);
}

// After a restart the trader knows from its log which ids it took: one of them called back
// again is dropped, and one below its last id that it never got (a frame the gateway had
// lost, stored late under its own number) is delivered.
TEST_F(CatchUp, AfterARestartOnlyTheIdsTakenAreDropped) {
    ASSERT_NO_FATAL_FAILURE(StartMade(MakeTrader()));
    Logon();
    for (const std::uint32_t id : {10u, 12u})
        ASSERT_EQ(CallBack(0, id), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    trader_->Terminate(VARIANT_FALSE);
    trader_.Reset();

    ASSERT_NO_FATAL_FAILURE(StartMade(MakeTrader()));
    Logon(2);
    hook_->Clear();
    for (const std::uint32_t id : {12u, 11u, 10u, 13u})
        ASSERT_EQ(CallBack(0, id), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    std::vector<std::string> ids;
    for (const auto& m : hook_->OfType(kinds::EXECUTION_REPORT))
        ids.push_back(m.Value(SecondaryOrderID));
    EXPECT_EQ(ids, (std::vector<std::string>{"11", "13"}));
}

} // namespace
} // namespace mvr::trader::test
