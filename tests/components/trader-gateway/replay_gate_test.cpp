// The order the client sees the gateway's messages in, around a replay of missed ones.
#include "components/trader-gateway/replay_gate.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace mvr::trader {
namespace {

struct Step {
    enum Kind { live, echo, hold, begin, end } kind;
    std::vector<std::uint32_t> ids; // live, echo: one id; end: the replayed ids
    std::int16_t connection = 0;    // live, echo: the callback's; begin: the replay's
};

struct Case {
    const char* name;
    std::uint32_t after; // the trader's last id when the replay begins
    std::vector<Step> steps;
    // "r<id>" replayed, "l<id>" live, "e<id>" echoed; "c<connection>:" in front when the
    // connection is not 0
    std::vector<std::string> delivered;

    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const Case kCases[] = {
    {"callbacks during a replay come after it, in id order",
     10,
     {{Step::begin, {}}, {Step::live, {15}}, {Step::live, {14}}, {Step::end, {11, 12, 13}}},
     {"r11", "r12", "r13", "l14", "l15"}},
    {"a message both replayed and called back is delivered once",
     10,
     {{Step::begin, {}}, {Step::live, {12}}, {Step::live, {13}}, {Step::end, {11, 12}}},
     {"r11", "r12", "l13"}},
    {"ids the trader had before the replay are dropped",
     10,
     {{Step::begin, {}}, {Step::live, {9}}, {Step::end, {10, 11}}},
     {"r11"}},
    {"a failed replay still releases the held callbacks",
     10,
     {{Step::begin, {}}, {Step::live, {12}}, {Step::end, {}}},
     {"l12"}},
    {"a repeated callback after the replay is dropped",
     10,
     {{Step::begin, {}}, {Step::end, {11}}, {Step::live, {11}}, {Step::live, {12}}},
     {"r11", "l12"}},
    // The gateway numbers an administrator's echoes of sent texts with the top bit set.
    {"an echo of a sent text does not hide the replies after it",
     10,
     {{Step::begin, {}},
      {Step::end, {}},
      {Step::echo, {0x8000000BU}},
      {Step::live, {11}},
      {Step::live, {12}}},
     {"e2147483659", "l11", "l12"}},
    {"an echo held during a replay does not hide the replies after it",
     10,
     {{Step::begin, {}},
      {Step::echo, {0x8000000BU}},
      {Step::live, {12}},
      {Step::end, {11}},
      {Step::live, {13}}},
     {"r11", "l12", "e2147483659", "l13"}},
    // Each connection numbers its texts itself: connection 0's broadcasts run far ahead of
    // connection 1's replies, which must still come through.
    {"a busy connection does not hide the replies of another",
     0,
     {{Step::live, {20}, 0},
      {Step::live, {21}, 0},
      {Step::live, {3}, 1},
      {Step::live, {22}, 0},
      {Step::live, {4}, 1},
      {Step::live, {4}, 1}},
     {"l20", "l21", "c1:l3", "l22", "c1:l4"}},
    {"a replay of one connection leaves the other's marks alone",
     5,
     {{Step::live, {30}, 0},
      {Step::begin, {}, 1},
      {Step::live, {31}, 0},
      {Step::live, {7}, 1},
      {Step::end, {5, 6, 7}},
      {Step::live, {8}, 1},
      {Step::live, {2}, 2}},
     {"l30", "c1:r6", "c1:r7", "l31", "c1:l8", "c2:l2"}},
    // The gateway calls back as soon as it has registered the trader, before the replay is
    // asked for: the replay must still start at the trader's own mark.
    {"callbacks between the registration and the replay wait for it",
     10,
     {{Step::hold, {}}, {Step::live, {40}}, {Step::begin, {}}, {Step::end, {11, 12, 40}}},
     {"r11", "r12", "r40"}},
    {"a registration without a replay still lets the held callbacks through",
     10,
     {{Step::hold, {}}, {Step::live, {11}}, {Step::end, {}}, {Step::live, {12}}},
     {"l11", "l12"}},
    // A message passed on that the trader did not take (its road was stuck) comes again.
    {"the replay starts at the trader's mark, below what was passed on",
     10,
     {{Step::live, {11}}, {Step::live, {12}}, {Step::begin, {}}, {Step::end, {11, 12, 13}}},
     {"l11", "l12", "r11", "r12", "r13"}},
    {"a replayed connection's callbacks come raised by 1000 and share its mark",
     10,
     {{Step::begin, {}, 1001}, {Step::end, {11}}, {Step::live, {11}, 1}, {Step::live, {12}, 1}},
     {"c1:r11", "c1:l12"}},
};

class ReplayGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayGateTest, DeliversEachIdOnceInOrder) {
    const Case& c = GetParam();
    std::vector<std::string> delivered;
    ReplayGate gate([&](LostMessage m, bool replayed) {
        const char* mark = replayed ? "r" : (m.sent == VARIANT_TRUE ? "e" : "l");
        const std::string connection =
            m.connection == 0 ? "" : "c" + std::to_string(m.connection) + ":";
        delivered.push_back(connection + mark + std::to_string(m.id));
        return S_OK;
    });
    auto messages = [](const std::vector<std::uint32_t>& ids, std::int16_t connection = 0) {
        std::vector<LostMessage> out;
        for (const auto id : ids)
            out.push_back({u"text", id, 0, 0, connection});
        return out;
    };
    for (const Step& step : c.steps) {
        // As the trader's worker does between its other work: whatever the gate holds for
        // delivery, taken a few at a time.
        const auto take = [&] {
            while (gate.DeliverHeld(2) > 0) {
            }
        };
        switch (step.kind) {
        case Step::live:
            gate.Live(messages(step.ids, step.connection).front());
            break;
        case Step::echo: {
            LostMessage echoed = messages(step.ids, step.connection).front();
            echoed.sent = VARIANT_TRUE;
            gate.Live(std::move(echoed));
            break;
        }
        case Step::hold:
            gate.Hold();
            break;
        case Step::begin:
            gate.BeginReplay(step.connection, c.after);
            break;
        case Step::end:
            gate.EndReplay(messages(step.ids));
            break;
        }
        take();
    }
    EXPECT_EQ(delivered, c.delivered);
}

TEST(ReplayGateClose, NothingIsDeliveredOnceClosed) {
    int delivered = 0;
    ReplayGate gate([&](LostMessage, bool) {
        ++delivered;
        return S_OK;
    });
    gate.BeginReplay(0, 0);
    gate.Live({u"held", 5, 0, 0});
    gate.Close();
    gate.Live({u"late", 6, 0, 0});
    gate.EndReplay({{u"replayed", 4, 0, 0}});
    EXPECT_EQ(gate.DeliverHeld(10), 0u);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(gate.CaughtUp());
}

// The gateway calls back faster than the trader delivers while it catches up: what the gate
// holds stays within its bound because the callbacks wait for room instead (the gateway's own
// bound on a client that does not take its callbacks then applies), the replay is taken
// without waiting for the flow to stop, and each id still arrives once, in order.
TEST(ReplayGateBound, CallbacksFasterThanDeliveryWaitForRoom) {
    constexpr std::size_t kHeld = 16;
    constexpr std::uint32_t kReplayed = 300;
    constexpr std::uint32_t kLive = 3000;
    std::mutex mutex;
    std::vector<std::uint32_t> delivered;
    std::atomic<std::uint64_t> live_delivered{0};
    ReplayGate gate(
        [&](LostMessage m, bool replayed) {
            const std::lock_guard lock(mutex);
            delivered.push_back(m.id);
            if (!replayed)
                ++live_delivered;
            return S_OK;
        },
        {}, {}, {}, CatchUpLimits{kHeld, std::chrono::seconds(120)});
    gate.Hold();
    gate.BeginReplay(0, 0);
    std::atomic<std::uint64_t> taken{0};
    std::uint64_t most_outstanding = 0;
    std::size_t most_held = 0;
    std::thread gateway([&] {
        for (std::uint32_t id = kReplayed + 1; id <= kReplayed + kLive; ++id) {
            if (gate.Live({u"live", id, 0, 0}) != S_OK)
                return;
            // Taken by the gate and not yet delivered.
            most_outstanding = std::max(most_outstanding, ++taken - live_delivered.load());
            most_held = std::max(most_held, gate.HeldCount());
        }
    });
    ASSERT_TRUE(mvr::test::WaitFor([&] { return gate.HeldCount() == kHeld; }));
    std::vector<LostMessage> replay;
    for (std::uint32_t id = 1; id <= kReplayed; ++id)
        replay.push_back({u"replayed", id, 0, 0});
    gate.EndReplay(std::move(replay));
    EXPECT_FALSE(gate.CaughtUp());
    // The trader's worker, one message at a time.
    const bool all = mvr::test::WaitFor([&] {
        while (gate.DeliverHeld(1) > 0) {
        }
        const std::lock_guard lock(mutex);
        return delivered.size() == kReplayed + kLive;
    });
    gateway.join();
    EXPECT_TRUE(all);
    EXPECT_TRUE(gate.CaughtUp());
    EXPECT_LE(most_held, kHeld);
    EXPECT_LE(most_outstanding, kHeld + 1);
    std::vector<std::uint32_t> in_order(kReplayed + kLive);
    std::iota(in_order.begin(), in_order.end(), 1u);
    EXPECT_EQ(delivered, in_order);
}

// Nobody takes what the gate holds: a callback that finds no room within the bound fails,
// which makes the gateway keep the message for a replay, and it is not held.
TEST(ReplayGateBound, ACallbackThatFindsNoRoomInTimeFails) {
    std::vector<std::uint32_t> delivered;
    ReplayGate gate(
        [&](LostMessage m, bool) {
            delivered.push_back(m.id);
            return S_OK;
        },
        {}, {}, {}, CatchUpLimits{2, std::chrono::milliseconds(50)});
    gate.BeginReplay(0, 0);
    EXPECT_EQ(gate.Live({u"live", 1, 0, 0}), S_OK);
    EXPECT_EQ(gate.Live({u"live", 2, 0, 0}), S_OK);
    EXPECT_EQ(gate.Live({u"live", 3, 0, 0}), RPC_E_TIMEOUT);
    EXPECT_EQ(gate.HeldCount(), 2u);
    gate.EndReplay({});
    while (gate.DeliverHeld(10) > 0) {
    }
    EXPECT_EQ(delivered, (std::vector<std::uint32_t>{1, 2}));
}

// An order waits for the replay only: live callbacks held behind it, which a steady flow
// may keep coming, do not keep the trader from being caught up.
TEST(ReplayGateCatchUp, EndsWithTheReplaysLastMessage) {
    ReplayGate gate([](LostMessage, bool) { return S_OK; });
    gate.Hold();
    EXPECT_FALSE(gate.CaughtUp());
    gate.BeginReplay(0, 2);
    gate.Live({u"live", 5, 0, 0});
    gate.Live({u"live", 9, 0, 0});
    EXPECT_EQ(gate.DeliverHeld(10), 0u) << "delivered before the replay came";
    gate.EndReplay({{u"r", 3, 0, 0}, {u"r", 4, 0, 0}, {u"r", 6, 0, 0}});
    const struct {
        std::size_t take;
        bool caught_up;
    } steps[] = {{2, false}, {1, false}, {1, true}, {1, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(gate.DeliverHeld(step.take), step.take);
        EXPECT_EQ(gate.CaughtUp(), step.caught_up);
    }
    EXPECT_FALSE(gate.HasHeld());
    EXPECT_TRUE(gate.AwaitCaughtUp(ReplayGate::Clock::now()));
}

// An order that comes during a catch-up waits for it at most until its deadline.
TEST(ReplayGateCatchUp, AWaitForItEndsAtItsDeadline) {
    ReplayGate gate([](LostMessage, bool) { return S_OK; });
    gate.BeginReplay(0, 0);
    gate.EndReplay({{u"r", 1, 0, 0}});
    EXPECT_FALSE(gate.AwaitCaughtUp(ReplayGate::Clock::now() + std::chrono::milliseconds(20)));
    std::thread worker([&] { gate.DeliverHeld(1); });
    EXPECT_TRUE(gate.AwaitCaughtUp(ReplayGate::Clock::now() + std::chrono::seconds(60)));
    worker.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayGateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace mvr::trader
