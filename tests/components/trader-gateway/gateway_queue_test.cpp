// The queue of the client's messages for the gateway: what waits past its deadline is taken
// out oldest first, whichever thread refuses it, so the client hears of the refusals in the
// order it sent the messages.
#include "components/trader-gateway/gateway_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvr::trader {
namespace {

using Clock = GatewayQueue::Clock;
using std::chrono::milliseconds;

// Three messages that waited past their deadlines, a millisecond apart, with a Logon's mark
// between the second and the third.
class ExpiredBurst : public ::testing::Test {
protected:
    void SetUp() override {
        queue_.Open();
        for (std::uint32_t seq = 2; seq <= 4; ++seq) {
            if (seq == 4)
                Push(GatewayWork::logon, 0, {});
            Push(GatewayWork::message, seq, deadline_ + milliseconds(seq - 2));
        }
    }
    void Push(GatewayWork work, std::uint32_t seq, Clock::time_point deadline) {
        GatewayItem item;
        item.work = work;
        item.record.seq = seq;
        item.record.log_text = std::to_string(seq);
        item.deadline = deadline;
        std::size_t ahead = 0;
        ASSERT_EQ(queue_.Push(item, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    }
    // What is left of each message taken: a message left behind as moved from has lost it.
    static std::vector<std::string> Texts(const std::vector<GatewayItem>& items) {
        std::vector<std::string> texts;
        for (const auto& item : items)
            texts.push_back(item.record.log_text);
        return texts;
    }

    GatewayQueue queue_{10};
    const Clock::time_point deadline_ = Clock::now() - std::chrono::seconds(1);
};

struct TakeCase {
    std::string name;
    bool watched;          // the taker watches the front
    bool taker;            // the taker takes
    Clock::duration after; // past the first deadline
    std::vector<std::string> taken;
};

class TakeExpiredCases : public ExpiredBurst, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(TakeExpiredCases, TakesTheOldestFirstOrNothingBehindAWatchedFront) {
    const auto& c = GetParam();
    if (c.watched) {
        ASSERT_TRUE(queue_.Watch());
    }
    auto taken = Texts(queue_.TakeExpired(deadline_ + c.after, c.taker));
    EXPECT_EQ(taken, c.taken);
    // What was not taken waits as it was.
    for (auto& text : Texts(queue_.TakeExpired(Clock::now(), true)))
        taken.push_back(text);
    EXPECT_EQ(taken, (std::vector<std::string>{"2", "3", "4"}));
}

INSTANTIATE_TEST_SUITE_P(
    Queue, TakeExpiredCases,
    ::testing::Values(TakeCase{"Unwatched", false, false, milliseconds(5), {"2", "3", "4"}},
                      TakeCase{"UnwatchedPartly", false, false, milliseconds(1), {"2", "3"}},
                      TakeCase{"NoneYet", false, false, -milliseconds(1), {}},
                      TakeCase{"TakerOfItsFront", true, true, milliseconds(5), {"2", "3", "4"}},
                      // Another thread would refuse the later ones ahead of the front.
                      TakeCase{"BehindTheWatchedFront", true, false, milliseconds(5), {}},
                      TakeCase{"WatchedFrontPastTheGrace",
                               true,
                               false,
                               GatewayQueue::kTakerGrace + milliseconds(5),
                               {"2", "3", "4"}}),
    [](const auto& info) { return info.param.name; });

// The worker waits for the front the taker watches to be late past the grace, not for a
// deadline behind it that has passed (it would wake again at once, and again).
TEST_F(ExpiredBurst, TheNextDeadlineBehindAWatchedFrontIsTheFrontsGrace) {
    EXPECT_EQ(queue_.NextDeadline(deadline_ + milliseconds(5)), deadline_);
    ASSERT_TRUE(queue_.Watch());
    EXPECT_EQ(queue_.NextDeadline(deadline_ + milliseconds(5)),
              deadline_ + GatewayQueue::kTakerGrace);
    // Not passed yet: the taker may let go of the front first.
    EXPECT_EQ(queue_.NextDeadline(deadline_ - milliseconds(5)), deadline_ + milliseconds(1));
}

// What the listener still reads after a session ended is handed back, not kept to be sent once
// the gateway can take it, until the next Logon begins a session.
TEST_F(ExpiredBurst, AfterTheSessionEndedMessagesAreHandedBackUntilTheNextLogon) {
    EXPECT_EQ(Texts(queue_.TakeAll(GatewayQueue::Closing::session)),
              (std::vector<std::string>{"2", "3", "0", "4"}));
    GatewayItem late;
    late.record.log_text = "5";
    std::size_t ahead = 0;
    EXPECT_EQ(queue_.Push(late, milliseconds(0), ahead), GatewayQueue::Pushed::ended);
    EXPECT_EQ(late.record.log_text, "5");
    ASSERT_NO_FATAL_FAILURE(Push(GatewayWork::logon, 0, {}));
    EXPECT_EQ(queue_.Push(late, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    // A stop closes the queue to the Logon too.
    queue_.TakeAll(GatewayQueue::Closing::queue);
    GatewayItem logon;
    logon.work = GatewayWork::logon;
    EXPECT_EQ(queue_.Push(logon, milliseconds(0), ahead), GatewayQueue::Pushed::closed);
}

} // namespace
} // namespace mvr::trader
