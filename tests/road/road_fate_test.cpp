// An order's fate across a gateway call that outlasts the trader's call time-out and across a
// host killed while orders wait for the gateway, through the real processes and QuickFIX
// clients on the system's dictionary. The gateway held still (SIGSTOP) past the time-out while
// orders flow only slows them: no order is refused and then taken by the exchange, and every
// one is answered. Orders that waited for the gateway when the host was killed are refused at
// the client's next Logon, as never sent; the one whose call had begun is answered as the
// exchange decides.
#include "components/trader-gateway/trader_log.h"
#include "quillion/store/side_counters.h"
#include "tests/road/broadcasting_exchange.h"
#include "tests/road/road_rig.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>

namespace mvr::road {
namespace {

// The trader's call time-out; the gateway is held longer than this, or, repeatedly, a little
// less while what it does between exceeds it.
constexpr std::uint32_t kFateCallTimeoutMs = 3'000;
// Longer than the whole test: a call of the trader's to the stopped gateway stays under way.
constexpr std::uint32_t kHeldCallTimeoutMs = 300'000;
constexpr auto kPatience = std::chrono::seconds(300);
constexpr auto kPace = std::chrono::milliseconds(20); // 50 orders a second
constexpr int kFlowOrders = 700;
constexpr const char* kFateConnected = "Connection with COMMS(CID=0) established";
// The trader's refusal of what waited for the gateway when it was killed.
constexpr const char* kStoppedRefusal =
    "The trader stopped before the message reached the gateway; it was not sent.";

// How the gateway is held while the orders flow: `times` times still for `still`, each time
// followed by `moving` running.
struct Holding {
    const char* name;
    std::chrono::milliseconds still;
    std::chrono::milliseconds moving;
    int times;
};

constexpr Holding kHoldings[] = {
    {"StillPastTheTimeOut", std::chrono::milliseconds(6'000), std::chrono::milliseconds(0), 1},
    {"PausedJustUnderTheTimeOut", std::chrono::milliseconds(2'900), std::chrono::milliseconds(300),
     6},
};

void PrintTo(const Holding& holding, std::ostream* os) {
    *os << holding.name;
}

class RoadFateTest : public ::testing::Test {
protected:
    void StartRoad(std::uint32_t call_timeout_ms) {
        rig_.emplace(RoadOptions{.call_timeout_ms = call_timeout_ms});
        ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        // The client's Logon is answered only once the gateway is logged in to the exchange.
        ASSERT_TRUE(rig_->Primary()->Logs(kFateConnected)) << rig_->Story();
        ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    }
    // Waits (bounded) until the exchange has taken `count` orders in all.
    bool ExchangeTook(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (OrdersTakenByExchange(rig_->Exchange()->Output()).size() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::optional<RoadRig> rig_;
};

class RoadFateHolding : public RoadFateTest, public ::testing::WithParamInterface<Holding> {};

// Orders flow at 50 a second while the gateway is held still past the trader's call time-out
// (or paused again and again just under it, the call outlasting it all the same): the call
// under way is answered as the gateway decides once it runs again, so no order is both refused
// and taken by the exchange, and every order is answered.
TEST_P(RoadFateHolding, NoOrderIsRefusedAndTakenAndEachIsAnswered) {
    const Holding& holding = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartRoad(kFateCallTimeoutMs));
    const auto go = rig_->Dir() / "flow";
    auto client = rig_->BurstClient(0, "client", kFlowOrders, "W", go, kPace);
    ASSERT_TRUE(client->Says("HOLDING")) << client->Output() << rig_->Story();
    std::ofstream(go) << "now\n";
    // Held once the orders flow.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int n = 0; n < holding.times; ++n) {
        {
            const Stalled held(*rig_->Primary());
            std::this_thread::sleep_for(holding.still);
        }
        std::this_thread::sleep_for(holding.moving);
    }
    EXPECT_EQ(client->Wait(kPatience), 0) << client->Output() << rig_->Story();
    const ClientOrders saw = ReadClientOrders(client->Output());
    // Every order not refused reaches the exchange, the first one ("W0") among them.
    ASSERT_TRUE(ExchangeTook(kFlowOrders + 1 - saw.refused.size())) << rig_->Story();
    const auto taken = OrdersTakenByExchange(rig_->Exchange()->Output());
    for (const auto& id : saw.refused)
        EXPECT_FALSE(taken.count(id)) << id << " was refused, then taken by the exchange";
    for (const auto& [id, times] : taken) {
        EXPECT_EQ(times, 1) << id << " taken " << times << " times";
        EXPECT_TRUE(saw.reports.count(id)) << id << " taken without a report to the client";
    }
}

INSTANTIATE_TEST_SUITE_P(Holdings, RoadFateHolding, ::testing::ValuesIn(kHoldings),
                         [](const auto& info) { return std::string(info.param.name); });

// The mark the trader keeps beside its log once a client message's call to the gateway has
// begun: one above that message's MsgSeqNum (0 before any), the highest of the road's traders.
std::uint32_t CallsBegun(const RoadRig& rig) {
    std::uint32_t highest = 0;
    for (const auto& log : rig.TraderLogs()) {
        std::ifstream in(log.string() + ".unstored", std::ios::binary);
        in.seekg(quillion::SideCounters::kHeaderSize +
                 trader::kept::kCallsBegun * sizeof(std::uint32_t));
        std::uint32_t value = 0;
        if (in.read(reinterpret_cast<char*>(&value), sizeof value))
            highest = std::max(highest, value);
    }
    return highest;
}

// The host is killed (SIGKILL) while the client's orders wait for the gateway, held still with
// the first one's call under way. Started again, the trader refuses those that never reached
// the gateway, and the client gets the refusals when it logs on again and asks for what it
// missed. The order whose call had begun is not refused but reported: whether the gateway runs
// a call whose caller is gone is the gateway's, and the exchange's report answers it if it does.
TEST_F(RoadFateTest, OrdersWaitingWhenTheHostIsKilledAreRefusedAtTheNextLogon) {
    ASSERT_NO_FATAL_FAILURE(StartRoad(kHeldCallTimeoutMs));
    const auto hold = (rig_->Dir() / "held").string();
    // The TestRequest's answer shows the trader has taken the orders before it.
    auto before =
        rig_->Client("before", {"logon", "order:K0", "report:K0", "hold:" + hold, "order:K1",
                                "order:K2", "order:K3", "ask:TAKEN:30", "disconnected"});
    ASSERT_TRUE(before->Says("STEP hold")) << before->Output() << rig_->Story();
    std::optional<Stalled> held(std::in_place, *rig_->Primary());
    std::ofstream(hold) << "now\n";
    ASSERT_TRUE(before->Says("STEP disconnected")) << before->Output() << rig_->Story();
    // K1's (MsgSeqNum 3) call begins as soon as the trader's gateway thread is free for it; a
    // thread held in a link check to the stopped gateway leaves it only taken in. Either way each
    // order is answered once: refused when its call never began, left to the exchange when it did.
    mvr::test::WaitFor([&] { return CallsBegun(*rig_) > 3; }, std::chrono::seconds(20));
    EXPECT_EQ(rig_->StopHost(SIGKILL), 128 + SIGKILL) << rig_->Story();
    // Read once the host is gone, the mark is what the trader started again finds.
    const bool under_way = CallsBegun(*rig_) > 3;
    const std::size_t never_sent = under_way ? 2 : 3;
    EXPECT_EQ(before->Wait(kPatience), 0) << before->Output() << rig_->Story();
    held.reset();
    ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    auto after =
        rig_->Client("after", {"logon", "resentrejects:" + std::to_string(never_sent), "logout"});
    EXPECT_EQ(after->Wait(kPatience), 0) << after->Output() << rig_->Story();
    const std::string out = after->Output();
    std::size_t refusals = 0;
    for (auto at = out.find(kStoppedRefusal); at != std::string::npos;
         at = out.find(kStoppedRefusal, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, never_sent) << out;
    if (under_way) {
        EXPECT_EQ(out.find("|45=3|"), std::string::npos)
            << "the order whose call began was refused";
        EXPECT_TRUE(rig_->Host()->Logs("Message 3 (ClOrdID K1) was under way")) << rig_->Story();
    }
    const auto taken = OrdersTakenByExchange(rig_->Exchange()->Output());
    EXPECT_FALSE(taken.count("K2") || taken.count("K3")) << rig_->Story();
}

} // namespace
} // namespace mvr::road
