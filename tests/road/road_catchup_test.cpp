// A gateway trader catching up on the gateway's messages, through the real processes.
// One that the gateway gave up on: the host is stalled while the exchange answers its
// client's order and sends every member broadcasts, the gateway's callback into the trader
// times out and what was queued for the trader is dropped, and when the host runs again the
// exchange keeps sending while the trader registers again and asks for what it missed. The
// client must get its answer.
// One with a long replay to catch up on: an order that comes meanwhile is answered within its
// bound.
// One that has just registered: the exchange's statuses of the venue come after the client's
// first order; the order waits for them, within a bound, and is then checked.
#include "quillion/store/message_kinds.h"
#include "tests/peers/exchange-db/pg_test_server.h"
#include "tests/road/broadcasting_exchange.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace mvr::road {
namespace {

constexpr auto kCatchUpPatience = std::chrono::seconds(400);
// How long the primary waits on a callback before it gives up on the client, and how long
// the host stands still: long enough for that, with room for a loaded machine.
constexpr std::uint32_t kCallbackTimeoutMs = 3000;
constexpr auto kStall = std::chrono::milliseconds(3 * kCallbackTimeoutMs);
// The broadcasts sent while the host stands still.
constexpr int kBurst = 2000;
// Long enough for a trader that does not wait for the statuses to have refused an order.
constexpr auto kRefusalShows = std::chrono::seconds(3);

// The primary logged in to the test's own exchange, and the host started.
::testing::AssertionResult StartWith(RoadRig& rig, BroadcastingExchange& exchange) {
    rig.UseExchangePort(exchange.Port());
    if (const std::string failure = rig.StartPrimary(); !failure.empty())
        return ::testing::AssertionFailure() << failure << rig.Story();
    if (!exchange.LogIn())
        return ::testing::AssertionFailure() << "the gateway did not log in\n" << rig.Story();
    if (const std::string failure = rig.StartHost(); !failure.empty())
        return ::testing::AssertionFailure() << failure << rig.Story();
    return ::testing::AssertionSuccess();
}

class RoadCatchUpTest : public ::testing::TestWithParam<bool> {};

// The gateway calls back as soon as the trader registers again, before the trader asks for
// what it missed: those live callbacks must not move the point the trader asks from past the
// answer it never got. As an administrator the trader registers twice before it asks, so the
// live flow has more time to come between.
TEST_P(RoadCatchUpTest, ATraderTheGatewayGaveUpOnGetsItsAnswerWhenItCatchesUp) {
    RoadRig rig(RoadOptions{GetParam(), kCallbackTimeoutMs});
    BroadcastingExchange exchange(rig.Settings().ports.gateway_data);
    ASSERT_TRUE(StartWith(rig, exchange));

    // An order left unanswered is sent again with PossDup, which the trader takes for the
    // duplicate it is: only the answer caught up with counts.
    auto client = rig.FlowClient("client", 1, "C");
    const auto order = exchange.TakeOrder();
    ASSERT_TRUE(order) << client->Output() << rig.Story();
    {
        // The first broadcast keeps the gateway's callback waiting on the stalled host; the
        // answer and the burst queue behind it and are dropped when the gateway gives up.
        const Stalled stalled(*rig.Host());
        ASSERT_TRUE(exchange.Broadcast(1) && exchange.Answer(*order)) << rig.Story();
        ASSERT_TRUE(exchange.Broadcast(kBurst)) << rig.Story();
        std::this_thread::sleep_for(kStall);
        // The exchange goes on while the trader registers again and catches up.
        exchange.StartFlow();
    }
    EXPECT_EQ(client->Wait(kCatchUpPatience), 0) << client->Output() << rig.Story();
    exchange.StopFlow();
    EXPECT_NE(client->Output().find("REPORT C1 "), std::string::npos) << client->Output();
}

// The replay of a long cut-off: more messages than the trader takes in the time an order
// may wait for a catch-up, with room to spare on an idle machine (it takes 20,000 in about
// 18 s there under AddressSanitizer), and no more: a busy machine takes them far slower.
constexpr int kLongBurst = 40000;
// How long the trader lets an order wait for a catch-up.
constexpr auto kOrderBound = std::chrono::seconds(10);
// Room for a refusal given on time to reach the client, or for an order let go on time to
// reach the exchange, on a loaded machine: a refusal leaves once the trader's worker is back
// from the call that registers it again, which under ThreadSanitizer, beside other roads,
// has taken seconds.
#if defined(__SANITIZE_THREAD__)
constexpr auto kAnswerRoom = std::chrono::seconds(10);
#else
constexpr auto kAnswerRoom = std::chrono::seconds(5);
#endif
constexpr int kOrderPollMs = 100;

// An order that reaches the trader while it catches up on a long replay is dealt with within
// the bound an order waits for a catch-up (refused, saying why, or sent if the catch-up
// ended in time), however long the replay: the client is not kept waiting behind it. An
// order sent is on time when the exchange has it: its report then reaches the client behind
// the end of the replay, which a loaded host may take a while to pass on.
TEST(RoadLongCatchUpTest, AnOrderDuringALongReplayIsAnsweredWithinTheBound) {
    RoadRig rig(RoadOptions{false, kCallbackTimeoutMs});
    BroadcastingExchange exchange(rig.Settings().ports.gateway_data);
    ASSERT_TRUE(StartWith(rig, exchange));

    const auto hold = rig.Dir() / "second-order";
    auto client = rig.FlowClient("client", 2, "H", hold);
    const auto first = exchange.TakeOrder();
    ASSERT_TRUE(first && exchange.Answer(*first)) << client->Output() << rig.Story();
    ASSERT_TRUE(client->Says("REPORT H1 ")) << client->Output() << rig.Story();
    {
        // The gateway gives up on the stalled trader, which then has the whole burst to
        // catch up on.
        const Stalled stalled(*rig.Host());
        ASSERT_TRUE(exchange.Broadcast(kLongBurst)) << rig.Story();
        ASSERT_TRUE(rig.Primary()->Logs("did not answer a callback in time")) << rig.Story();
    }
    // The trader finds its link cut and registers again (its old registration is gone with
    // the link); the client's next order comes while it catches up.
    ASSERT_TRUE(rig.Host()->Logs("Unregister failed")) << rig.Story();
    std::ofstream(hold) << "now\n";
    // Each time the client sends the order, it hears of it within the bound: its report, its
    // refusal (still catching up, or not sent on a link cut meanwhile), or the end of its
    // session, when the gateway cuts the trader off again because the rest of the burst comes
    // faster than the trader takes it (a slow machine); the client then sends the order again
    // once it is logged on.
    std::string_view sending = "SENT H2";
    std::size_t from = 0;
    for (int sends = 1;; ++sends) {
        ASSERT_LE(sends, 3) << client->Output() << rig.Story();
        ASSERT_TRUE(client->Says(std::string(sending))) << client->Output();
        const auto sent = std::chrono::steady_clock::now();
        from = client->Output().find(sending, from);
        std::string heard;
        std::optional<std::chrono::steady_clock::time_point> taken;
        while (heard.empty() && std::chrono::steady_clock::now() - sent < kCatchUpPatience) {
            // An order sent on is answered at once.
            if (const auto order = exchange.TakeOrder(kOrderPollMs)) {
                if (!taken)
                    taken = std::chrono::steady_clock::now();
                ASSERT_TRUE(exchange.Answer(*order)) << rig.Story();
            }
            const std::string out = client->Output().substr(from);
            for (const char* answer : {"PENDING H2", "REPORT H2 ", "REFUSED H2"}) {
                if (out.find(answer) != std::string::npos)
                    heard = answer;
            }
        }
        const auto waited = taken.value_or(std::chrono::steady_clock::now()) - sent;
        ASSERT_FALSE(heard.empty()) << client->Output() << rig.Story();
        EXPECT_LT(waited, kOrderBound + kAnswerRoom)
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms, "
            << heard << "\n"
            << client->Output() << rig.Story();
        if (heard != "PENDING H2")
            break;
        sending = "SENT AGAIN H2";
    }
    EXPECT_EQ(client->Wait(kCatchUpPatience), 0) << client->Output() << rig.Story();
}

// A trader cut off for longer than one answer of the remote layer may hold: the gateway holds
// 4 MiB for the host's traders, and the host misses 16,000 broadcasts of about 390 bytes
// (6 MiB as one answer).
constexpr std::uint32_t kSmallCallerMemory = 4u << 20;
constexpr int kBacklog = 16000;
// How long the trader may take to catch up on them, on a loaded machine under the sanitizers.
constexpr auto kBacklogPatience = std::chrono::seconds(240);

// The value of `tag` in the last message of the client's output that holds all of `parts`.
std::string FieldOfLast(const std::string& output, std::initializer_list<std::string> parts,
                        const std::string& tag) {
    std::string found;
    std::size_t from = 0;
    for (std::size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = output.substr(from, end - from);
        bool all = line.starts_with("RECEIVED ");
        for (const auto& part : parts)
            all = all && line.find(part) != std::string::npos;
        if (!all)
            continue;
        const auto at = line.find("|" + tag + "=");
        found = at == std::string::npos
                    ? ""
                    : line.substr(at + tag.size() + 2,
                                  line.find('|', at + tag.size() + 2) - at - tag.size() - 2);
    }
    return found;
}

// The gateway's ids the trader took: every message from the gateway it logged.
std::set<std::uint32_t> TakenIds(const RoadRig& rig) {
    std::set<std::uint32_t> ids;
    for (const auto& log : rig.TraderLogs())
        for (const auto& record : ReadTraderLog(log))
            if (record.kind == static_cast<std::uint32_t>(trader::LogKind::output) &&
                record.connection == 0 && record.value != 0)
                ids.insert(record.value);
    return ids;
}

// The ids the primary holds for the trader on connection 0: every message the exchange sent
// it (replies and broadcasts).
std::set<std::uint32_t> HeldIds(RoadRig& rig) {
    std::set<std::uint32_t> ids;
    for (const auto& log : rig.DataLogs("primary"))
        for (const auto& [offset, record] : ReadDataLog(log))
            if (record.ConnectionId() == 0 && !record.Text().empty() &&
                mvr4::server::IsReplyKind(record.Type()))
                ids.insert(record.Reference());
    return ids;
}

// The fill of the client's open order comes among more than one answer of the gateway may
// hold: the trader fetches what it missed a piece at a time, and the fill reaches the client
// with the order's true state; the trader takes every id the gateway holds for it, none
// skipped, and the client's next order is sent and answered.
TEST(RoadLongCatchUpTest, AFillAmongMoreThanOneAnswerHoldsReachesTheClient) {
    RoadRig rig(RoadOptions{.callback_timeout_ms = kCallbackTimeoutMs,
                            .caller_memory = kSmallCallerMemory});
    BroadcastingExchange exchange(rig.Settings().ports.gateway_data);
    ASSERT_TRUE(StartWith(rig, exchange));

    const auto hold = rig.Dir() / "second-order";
    auto client = rig.FlowClient("client", 2, "F", hold);
    const auto text = exchange.TakeOrder();
    ASSERT_TRUE(text) << client->Output() << rig.Story();
    auto order = exchange.Accept(*text);
    ASSERT_TRUE(order) << rig.Story();
    ASSERT_TRUE(client->Says("REPORT F1 0 0 ")) << client->Output() << rig.Story();
    {
        // The gateway gives up on the stalled trader, which then has the whole backlog to
        // catch up on, the fill in its middle.
        const Stalled stalled(*rig.Host());
        ASSERT_TRUE(exchange.Broadcast(kBacklog / 2)) << rig.Story();
        ASSERT_TRUE(exchange.Fill(*order)) << rig.Story();
        ASSERT_TRUE(exchange.Broadcast(kBacklog / 2)) << rig.Story();
        ASSERT_TRUE(rig.Primary()->Logs("did not answer a callback in time")) << rig.Story();
    }
    // Caught up, the trader has taken the last of them.
    const std::uint32_t last = exchange.LastNumber();
    const auto until = std::chrono::steady_clock::now() + kBacklogPatience;
    while (!TakenIds(rig).contains(last)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << client->Output() << rig.Story();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The fill reached the client (again after a session it missed, when its session ended).
    ASSERT_TRUE(client->Says("REPORT F1 F 1 ")) << client->Output() << rig.Story();
    const std::string out = client->Output();
    const std::initializer_list<std::string> fill = {"|35=8|", "|11=F1|", "|150=F|"};
    // Half of the 100 ordered filled: partially filled, 50 done, 50 left.
    const auto quantity = [&](const std::string& tag) {
        const std::string value = FieldOfLast(out, fill, tag);
        return value.empty() ? -1.0 : std::stod(value);
    };
    EXPECT_EQ(FieldOfLast(out, fill, "39"), "1") << out;
    EXPECT_EQ(quantity("14"), 50.0) << out;
    EXPECT_EQ(quantity("151"), 50.0) << out;
    EXPECT_EQ(quantity("32"), 50.0) << out;
    // Every id the gateway holds for the trader was taken.
    const auto held = HeldIds(rig);
    const auto taken = TakenIds(rig);
    ASSERT_GE(held.size(), static_cast<std::size_t>(kBacklog));
    std::vector<std::uint32_t> skipped;
    std::set_difference(held.begin(), held.end(), taken.begin(), taken.end(),
                        std::back_inserter(skipped));
    EXPECT_TRUE(skipped.empty()) << skipped.size() << " skipped, the first " << skipped.front();

    // The client's next order goes through.
    std::ofstream(hold) << "now\n";
    const auto next = exchange.TakeOrder();
    ASSERT_TRUE(next && exchange.Answer(*next)) << client->Output() << rig.Story();
    EXPECT_EQ(client->Wait(kCatchUpPatience), 0) << client->Output() << rig.Story();
    EXPECT_NE(client->Output().find("REPORT F2 0 0 "), std::string::npos) << client->Output();
}

struct StatusCase {
    const char* name;
    bool released; // the statuses come while the order waits, or never

    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class RoadStatusWaitTest : public ::testing::TestWithParam<StatusCase> {};

// Connection 1 through the database: its exchange holds the venue's statuses back until the
// test lets them go, so the client's first order reaches the trader before they do.
TEST_P(RoadStatusWaitTest, AnOrderBeforeTheVenuesStatusesWaitsForThemAndIsThenChecked) {
    if (!exchange_db::FindServerBinaries())
        GTEST_SKIP() << "connection 1 needs a PostgreSQL server (initdb, pg_ctl)";
    const StatusCase& c = GetParam();
    RoadRig rig(RoadOptions{});
    const auto release = rig.Dir() / "announce";
    // Connection 0's exchange announces another venue, which tells the trader nothing.
    ASSERT_EQ(rig.StartExchange({"--venue", "ELSE"}), "");
    ASSERT_EQ(rig.StartDatabase(), "");
    ASSERT_EQ(rig.StartDatabaseExchange({"--announce-after", release.string()}), "") << rig.Story();
    ASSERT_EQ(rig.StartPrimary(), "") << rig.Story();
    ASSERT_TRUE(rig.DatabaseExchange()->Says("cid=1 ANNOUNCE once")) << rig.Story();
    ASSERT_EQ(rig.StartHost(), "") << rig.Story();

    // A refusal counts as the order's answer.
    auto client = rig.OrderClientOn(1, "client", 1, "V", "flow");
    ASSERT_TRUE(client->Says("SENT V1")) << client->Output() << rig.Story();
    if (c.released) {
        std::this_thread::sleep_for(kRefusalShows);
        std::ofstream(release) << "now\n";
    }
    EXPECT_EQ(client->Wait(kCatchUpPatience), 0) << client->Output() << rig.Story();
    const std::string out = client->Output();
    const bool taken = rig.DatabaseExchange()->Output().find("cid=1 ORDER") != std::string::npos;
    if (c.released) {
        EXPECT_NE(out.find("REPORT V1 "), std::string::npos) << out << rig.Story();
        EXPECT_TRUE(taken) << rig.Story();
    } else {
        // Nothing came within the bound: refused as for an unknown venue, and not sent.
        EXPECT_NE(out.find("REFUSED V1"), std::string::npos) << out;
        EXPECT_NE(out.find("58=Unknown Exchange ID"), std::string::npos) << out;
        EXPECT_FALSE(taken) << rig.Story();
    }
}

constexpr StatusCase kStatusCases[] = {{"StatusesComeLate", true}, {"StatusesNeverCome", false}};

INSTANTIATE_TEST_SUITE_P(Statuses, RoadStatusWaitTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(UseAdmin, RoadCatchUpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Admin" : "Broker"; });

} // namespace
} // namespace mvr::road
