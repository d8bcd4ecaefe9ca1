// Which connection without a Logon gives way to a newcomer, and how often the reports that
// connecting peers cause go out.
#include "components/listeners/pending_policy.h"
#include "components/listeners/report_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace mvr::listeners {
namespace {

using std::chrono::seconds;

struct GivesWayCase {
    const char* name;
    std::vector<PendingView> pending;
    std::size_t gives_way;
};

TEST(GivesWay, TheConnectionThatShowsLeastSignOfLoggingOn) {
    const std::chrono::steady_clock::time_point t0{};
    const GivesWayCase cases[] = {
        {"the silent one among senders", {{5, t0}, {0, t0 + seconds(3)}, {9, t0}}, 1},
        {"the longest connected among the silent",
         {{0, t0 + seconds(2)}, {0, t0}, {0, t0 + seconds(1)}},
         1},
        {"a waiting Logon is kept", {{0, t0, true}, {200, t0 + seconds(1)}}, 1},
        {"the newcomer when every one holds a Logon", {{90, t0, true}, {95, t0, true}}, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GivesWay(c.pending), c.gives_way) << c.name;
}

TEST(ReportThrottle, OneReportAPeriodWithTheCountHeldBack) {
    ReportThrottle throttle(seconds(10));
    const std::chrono::steady_clock::time_point t0{seconds(100)};
    unsigned held_back = 99;
    EXPECT_TRUE(throttle.Allow(t0, held_back));
    EXPECT_EQ(held_back, 0u);
    EXPECT_FALSE(throttle.Allow(t0 + seconds(1), held_back));
    EXPECT_FALSE(throttle.Allow(t0 + seconds(9), held_back));
    EXPECT_TRUE(throttle.Allow(t0 + seconds(10), held_back));
    EXPECT_EQ(held_back, 2u);
    EXPECT_TRUE(throttle.Allow(t0 + seconds(30), held_back));
    EXPECT_EQ(held_back, 0u);
}

} // namespace
} // namespace mvr::listeners
