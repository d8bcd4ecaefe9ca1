// Replies on every connection through the real processes: a gateway trader on connection 1
// hears the broadcasts of connection 0 too, whose numbers run far ahead of its own
// connection's; the reports for its client's orders must still reach the client.
#include "tests/peers/exchange-db/pg_test_server.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvr::road {
namespace {

constexpr auto kClientPatience = std::chrono::seconds(180);
// Instruments of connection 0's venue beyond the road's own: each session of connection 0
// starts with a market status and a security status for each, so its numbers run ahead.
constexpr int kExtraInstruments = 20;
// The market status and the road's instrument come with every session as well.
constexpr int kStatusesPerSession = kExtraInstruments + 2;

std::vector<std::string> BusyExchangeOptions() {
    // The line drops after each session's first order, so a second session announces the
    // venue again, live to every registered trader.
    std::vector<std::string> options{"--drop-after", "1"};
    for (int n = 1; n <= kExtraInstruments; ++n) {
        options.emplace_back("--instrument");
        options.emplace_back("EXTRA" + std::to_string(n));
    }
    return options;
}

TEST(RoadRepliesTest, ReportsOnConnectionOneComeThroughWhileConnectionZeroRunsAhead) {
    if (!exchange_db::FindServerBinaries())
        GTEST_SKIP() << "connection 1 needs a PostgreSQL server (initdb, pg_ctl)";
    RoadRig rig(RoadOptions{});
    ASSERT_EQ(rig.StartExchange(BusyExchangeOptions()), "");
    ASSERT_EQ(rig.StartDatabase(), "");
    ASSERT_EQ(rig.StartDatabaseExchange(), "") << rig.Story();
    ASSERT_EQ(rig.StartPrimary(), "") << rig.Story();
    ASSERT_TRUE(rig.Exchange()->Says("RECEIVED 406")) << rig.Story();
    ASSERT_TRUE(rig.DatabaseExchange()->Says("cid=1 RECEIVED 406")) << rig.Story();
    ASSERT_TRUE(rig.DatabaseExchange()->Says("cid=1 STATUS")) << rig.Story();
    ASSERT_EQ(rig.StartHost(), "") << rig.Story();

    // The trader of connection 1 registers with its client's logon and stays registered.
    auto first = rig.OrderClientOn(1, "first", 1, "V");
    ASSERT_EQ(first->Wait(kClientPatience), 0) << first->Output() << rig.Story();

    // Connection 0 runs ahead: its first order ends its session, and the next session's
    // statuses reach every trader, with numbers far above connection 1's.
    auto busy = rig.OrderClientOn(0, "busy", 1, "R");
    ASSERT_TRUE(rig.Exchange()->SaysTimes("STATUS seq=", 2 * kStatusesPerSession)) << rig.Story();
    busy->Wait(kClientPatience);

    auto second = rig.OrderClientOn(1, "second", 1, "W");
    EXPECT_EQ(second->Wait(kClientPatience), 0) << second->Output() << rig.Story();
    EXPECT_NE(second->Output().find("REPORT W1 "), std::string::npos) << second->Output();
}

} // namespace
} // namespace mvr::road
