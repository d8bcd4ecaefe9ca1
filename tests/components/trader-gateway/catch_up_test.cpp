// The trader catching up on the gateway's messages. An order that comes while the trader
// registers again waits for that, but not for ever: a catch-up that does not end within the
// bound gets the order refused, saying why, and the order is not sent. After a restart the
// trader asks for what it missed from its own connection's last id.
#include "trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/loopback_link.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace mvr::trader::test {
namespace {

constexpr auto kStuckBound = std::chrono::seconds(60);

// A gateway whose next link check fails once asked to, and whose replay then stays
// unanswered until the test lets it go (or kStuckBound passes); it records the id each
// replay is asked to start after.
struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool check_fails = false;
    bool replay_stuck = false;
    bool replay_entered = false;
    std::vector<std::uint32_t> afters;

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
        : LoopbackLink(replies), stuck_(std::move(stuck)) {}
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        {
            const std::lock_guard lock(stuck_->mutex);
            if (std::exchange(stuck_->check_fails, false))
                return E_FAIL;
        }
        return LoopbackLink::IsConnectionOK(connection, error);
    }
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after,
                         std::vector<LostMessage>& out, std::u16string& error) override {
        std::unique_lock lock(stuck_->mutex);
        stuck_->afters.push_back(after);
        if (stuck_->replay_stuck) {
            stuck_->replay_entered = true;
            stuck_->changed.notify_all();
            stuck_->changed.wait_for(lock, kStuckBound, [&] { return !stuck_->replay_stuck; });
        }
        lock.unlock();
        return LoopbackLink::LostMessages(connection, after, out, error);
    }

private:
    std::shared_ptr<Stuck> stuck_;
};

class CatchUp : public TraderTest {
protected:
    void StartLoggedOn() {
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<StuckReplayLink>(r, stuck_); });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        Logon(1, "98=0|108=3600|");
    }

    std::shared_ptr<Stuck> stuck_ = std::make_shared<Stuck>();
};

TEST_F(CatchUp, AnOrderWaitsAtMostTheBoundForACatchUpThatDoesNotEnd) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    stuck_->Set(stuck_->replay_stuck, true);
    stuck_->Set(stuck_->check_fails, true);
    {
        // The worker's link check registers again, and its replay stays unanswered.
        std::unique_lock lock(stuck_->mutex);
        ASSERT_TRUE(
            stuck_->changed.wait_for(lock, kStuckBound, [&] { return stuck_->replay_entered; }));
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(FromClient("35=D|", 2,
                         "11=W1|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|"
                         "40=7|44=10|60=20260101-00:00:00|"),
              S_OK);
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, kCatchUpWait - std::chrono::seconds(1));
    EXPECT_LT(waited, kCatchUpWait + std::chrono::seconds(10));
    // The refusal leaves once the worker is free again.
    stuck_->Set(stuck_->replay_stuck, false);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    EXPECT_EQ(rejects.front().Value(RefSeqNum), "2");
    EXPECT_EQ(rejects.front().Value(Text),
              "The trader is still catching up on the gateway's messages; the order was not "
              "sent.");
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// Each connection numbers its texts itself, and a trader hears the broadcasts of every
// connection: one of another connection, numbered far ahead, must not become the point the
// trader's own connection is replayed from after a restart, or its replies in between are
// never asked for.
TEST_F(CatchUp, AfterARestartTheReplayStartsAtTheOwnConnectionsLastId) {
    LinkReplies* replies = nullptr;
    const auto make = [&] {
        return CKOV5_Trader::Create([&](LinkReplies& r) {
            replies = &r;
            return std::make_unique<StuckReplayLink>(r, stuck_);
        });
    };
    ASSERT_NO_FATAL_FAILURE(StartMade(make()));
    Logon();
    const auto report = [](int n) {
        return text::Widen(Fix("35=8|37=R" + std::to_string(n) +
                               "|11=X|17=E1|150=0|39=0|55=ALPHA|54=1|151=1|14=0|6=0|"));
    };
    ASSERT_EQ(replies->Reply(0, report(1), 10, VARIANT_FALSE, 0, 0), S_OK);
    ASSERT_EQ(replies->Reply(2, report(2), 1000, VARIANT_FALSE, 0, 0), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    trader_->Terminate(VARIANT_FALSE);
    trader_.Reset();

    ASSERT_NO_FATAL_FAILURE(StartMade(make()));
    Logon(2);
    const std::lock_guard lock(stuck_->mutex);
    ASSERT_EQ(stuck_->afters.size(), 2u);
    EXPECT_EQ(stuck_->afters.back(), 10u);
}

} // namespace
} // namespace mvr::trader::test
