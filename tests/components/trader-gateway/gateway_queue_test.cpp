// The queue of the client's messages for the gateway: a message waits its turn as long as the
// gateway does something for the trader; once it has done nothing for the stall bound, what
// waits is refused, oldest first, by the one refuser of the moment (the gateway thread
// between its calls, the worker during one), so the client hears of the refusals in the
// order it sent the messages.
#include "components/trader-gateway/gateway_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mvr::trader {
namespace {

using Clock = GatewayQueue::Clock;
using Refuser = GatewayQueue::Refuser;
using std::chrono::hours;
using std::chrono::milliseconds;
using Texts = std::vector<std::string>;

// Three messages with a Logon's mark between the second and the third, in a queue whose
// stall bound no test outlives: the tests say when "now" is.
class Waiting : public ::testing::Test {
protected:
    void SetUp() override {
        queue_.Open();
        for (std::uint32_t seq = 2; seq <= 4; ++seq) {
            if (seq == 4)
                Push(GatewayWork::logon, 0);
            Push(GatewayWork::message, seq);
        }
    }
    void Push(GatewayWork work, std::uint32_t seq) {
        GatewayItem item;
        item.work = work;
        item.record.seq = seq;
        item.record.log_text = std::to_string(seq);
        std::size_t ahead = 0;
        ASSERT_EQ(queue_.Push(item, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    }
    Clock::time_point Stalls() const { return queue_.Front().value().stalls; }
    // What `who` refuses at `now`.
    Texts RefuseStalled(Refuser who, Clock::time_point now) {
        Texts refused;
        queue_.RefuseStalled(who, now, [&](Record& record) { refused.push_back(record.log_text); });
        return refused;
    }
    // What is left, refused at a stop.
    Texts Left() {
        Texts left;
        queue_.RefuseAll(GatewayQueue::Closing::queue,
                         [&](Record& record) { left.push_back(record.log_text); });
        return left;
    }

    std::atomic<int> wakes_{0};
    GatewayQueue queue_{10, hours(1), [this] { ++wakes_; }};
};

struct StallCase {
    std::string name;
    bool in_call;       // the gateway thread is inside a call
    Refuser who;        // who tries to refuse
    milliseconds after; // past the stall
    Texts refused;
};

class StallCases : public Waiting, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallCases, OnlyTheRefuserOfTheMomentRefusesAndOnlyOnceNothingWasTaken) {
    const auto& c = GetParam();
    const auto stalls = Stalls();
    auto call = c.in_call ? std::make_unique<GatewayQueue::Call>(queue_) : nullptr;
    EXPECT_EQ(RefuseStalled(c.who, stalls + c.after), c.refused);
    call.reset();
    // The marks stay; what was not refused waits as it was.
    Texts left = Left();
    left.insert(left.begin(), c.refused.begin(), c.refused.end());
    EXPECT_EQ(left, (Texts{"2", "3", "4"}));
}

INSTANTIATE_TEST_SUITE_P(
    Queue, StallCases,
    ::testing::Values(
        StallCase{"GatewayThreadBetweenCalls", false, Refuser::gateway_thread, {}, {"2", "3", "4"}},
        StallCase{"NotYet", false, Refuser::gateway_thread, -milliseconds(1), {}},
        StallCase{"WorkerBetweenCalls", false, Refuser::worker, milliseconds(5), {}},
        StallCase{"WorkerDuringACall", true, Refuser::worker, {}, {"2", "3", "4"}},
        StallCase{"GatewayThreadDuringACall", true, Refuser::gateway_thread, milliseconds(5), {}}),
    [](const auto& info) { return info.param.name; });

// The gateway taking a message is progress: what waits behind it gets the whole bound again.
TEST_F(Waiting, ATakeStartsTheBoundAfresh) {
    const auto first = Stalls();
    std::this_thread::sleep_for(milliseconds(2));
    ASSERT_EQ(queue_.TakeFront()->record.log_text, "2");
    const auto second = Stalls();
    EXPECT_GT(second, first);
    EXPECT_TRUE(RefuseStalled(Refuser::gateway_thread, second - milliseconds(1)).empty());
    EXPECT_EQ(RefuseStalled(Refuser::gateway_thread, second), (Texts{"3", "4"}));
    // The Logon's mark is left for the gateway thread to take.
    EXPECT_EQ(queue_.TakeFront()->work, GatewayWork::logon);
    EXPECT_FALSE(queue_.Front());
}

// The gateway answering a call or calling back is progress too, though nothing is taken:
// what waits gets the whole bound again, whoever is to refuse it.
TEST_F(Waiting, HearingFromTheGatewayStartsTheBoundAfresh) {
    const auto first = Stalls();
    std::this_thread::sleep_for(milliseconds(2));
    queue_.Heard();
    const auto second = Stalls();
    EXPECT_GT(second, first);
    const GatewayQueue::Call call(queue_);
    EXPECT_EQ(queue_.WorkerWaitsUntil(second + hours(1)), second);
    EXPECT_TRUE(RefuseStalled(Refuser::worker, second - milliseconds(1)).empty());
    EXPECT_EQ(RefuseStalled(Refuser::worker, second), (Texts{"2", "3", "4"}));
}

// The worker sleeps past the stall only while the gateway thread is between calls (then it
// is that thread's to refuse); inside a call, it is woken when it would look too late.
TEST_F(Waiting, TheWorkerLooksAtTheStallWhileTheGatewayThreadIsInsideACall) {
    const auto later = Clock::now() + hours(2);
    EXPECT_EQ(queue_.WorkerWaitsUntil(later), later);
    const int before = wakes_;
    {
        const GatewayQueue::Call call(queue_);
        EXPECT_EQ(wakes_, before + 1);
        EXPECT_EQ(queue_.WorkerWaitsUntil(later), Stalls());
        // It looks in time already: one more message wakes nobody.
        Push(GatewayWork::message, 5);
        EXPECT_EQ(wakes_, before + 1);
    }
    const auto stalls = Stalls();
    EXPECT_EQ(RefuseStalled(Refuser::gateway_thread, stalls), (Texts{"2", "3", "4", "5"}));
    const GatewayQueue::Call call(queue_);
    EXPECT_EQ(queue_.WorkerWaitsUntil(later), later);
    // The first message while the worker means to sleep past its stall wakes it.
    Push(GatewayWork::message, 6);
    EXPECT_EQ(wakes_, before + 2);
}

// What comes after what waited was refused waits a bound of its own.
TEST_F(Waiting, WhatComesAfterAStallWaitsItsOwnBound) {
    EXPECT_EQ(RefuseStalled(Refuser::gateway_thread, Stalls()), (Texts{"2", "3", "4"}));
    std::this_thread::sleep_for(milliseconds(2));
    const auto before = Clock::now();
    Push(GatewayWork::message, 5);
    EXPECT_GE(Stalls(), before + hours(1));
}

// A full queue holds the message back while the gateway takes messages: it goes in when one
// is taken, however long that takes within the bound.
TEST(GatewayQueueFull, HoldsTheMessageUntilTheGatewayTakesOne) {
    GatewayQueue queue(2, hours(1), [] {});
    queue.Open();
    std::size_t ahead = 0;
    for (int n = 0; n < 2; ++n) {
        GatewayItem item;
        ASSERT_EQ(queue.Push(item, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    }
    auto third = std::async(std::launch::async, [&] {
        GatewayItem item;
        std::size_t behind = 0;
        return queue.Push(item, milliseconds(0), behind);
    });
    EXPECT_EQ(third.wait_for(milliseconds(50)), std::future_status::timeout);
    ASSERT_TRUE(queue.TakeFront());
    ASSERT_EQ(third.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(third.get(), GatewayQueue::Pushed::queued);
}

// Once the gateway has taken nothing for the bound, a full queue refuses what comes.
TEST(GatewayQueueFull, RefusesWhatComesOnceNothingWasTakenForTheBound) {
    GatewayQueue queue(1, milliseconds(0), [] {});
    queue.Open();
    GatewayItem first, second;
    second.record.log_text = "kept";
    std::size_t ahead = 0;
    ASSERT_EQ(queue.Push(first, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    EXPECT_EQ(queue.Push(second, milliseconds(0), ahead), GatewayQueue::Pushed::full);
    EXPECT_EQ(second.record.log_text, "kept");
}

// A Logon waiting when a session ends has begun the next one: it stays, with what came after
// it, and that session takes what follows. Once that session ends too, what the listener still
// reads is handed back, not kept to be sent once the gateway can take it, until the next Logon
// begins a session.
TEST_F(Waiting, AfterTheSessionEndedMessagesAreHandedBackUntilTheNextLogon) {
    const auto end_session = [&] {
        Texts refused;
        queue_.RefuseAll(GatewayQueue::Closing::session,
                         [&](Record& record) { refused.push_back(record.log_text); });
        return refused;
    };
    EXPECT_EQ(end_session(), (Texts{"2", "3"}));
    GatewayItem late;
    late.record.log_text = "5";
    std::size_t ahead = 0;
    EXPECT_EQ(queue_.Push(late, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    const auto taken = queue_.TakeFront();
    ASSERT_TRUE(taken && taken->work == GatewayWork::logon);
    EXPECT_EQ(end_session(), (Texts{"4", "5"}));
    late.record.log_text = "6";
    EXPECT_EQ(queue_.Push(late, milliseconds(0), ahead), GatewayQueue::Pushed::ended);
    EXPECT_EQ(late.record.log_text, "6");
    ASSERT_NO_FATAL_FAILURE(Push(GatewayWork::logon, 0));
    EXPECT_EQ(queue_.Push(late, milliseconds(0), ahead), GatewayQueue::Pushed::queued);
    // A stop closes the queue to the Logon too.
    EXPECT_EQ(Left(), (Texts{"6"}));
    GatewayItem logon;
    logon.work = GatewayWork::logon;
    EXPECT_EQ(queue_.Push(logon, milliseconds(0), ahead), GatewayQueue::Pushed::closed);
}

} // namespace
} // namespace mvr::trader
