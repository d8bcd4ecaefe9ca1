// How often a repeating report reaches the event log, on a clock the test moves.
#include "gateway/module/report_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr4 {
namespace {

using namespace std::chrono_literals;

class ReportThrottleTest : public ::testing::Test {
protected:
    // Whether a report under `key` goes out now, and with how many held back before it.
    std::string Try(std::string_view key) {
        std::uint64_t held = 0;
        return throttle_.Admit(key, held) ? "out+" + std::to_string(held) : "held";
    }

    std::chrono::steady_clock::time_point now_{};
    ReportThrottle throttle_{2, 60s, [this] { return now_; }};
};

TEST_F(ReportThrottleTest, ABurstGoesOutThenTheRestIsCountedUntilTheWindowEnds) {
    EXPECT_EQ(Try("cid0 closed"), "out+0");
    EXPECT_EQ(Try("cid0 closed"), "out+0");
    EXPECT_EQ(Try("cid0 closed"), "held");
    EXPECT_EQ(Try("cid0 closed"), "held");
    now_ += 59s;
    EXPECT_EQ(Try("cid0 closed"), "held");
    now_ += 1s;
    EXPECT_EQ(Try("cid0 closed"), "out+3"); // says what was held back
    EXPECT_EQ(Try("cid0 closed"), "out+0");
}

TEST_F(ReportThrottleTest, EachKeyHasItsOwnWindow) {
    EXPECT_EQ(Try("cid1 refused"), "out+0");
    EXPECT_EQ(Try("cid1 refused"), "out+0");
    EXPECT_EQ(Try("cid1 refused"), "held");
    EXPECT_EQ(Try("cid2 refused"), "out+0");
    EXPECT_EQ(Try("cid1 closed"), "out+0");
}

TEST(ReportThrottleText, TheCountHeldBackIsSaid) {
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 0), u"The exchange closed the line.");
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 7),
              u"The exchange closed the line. (7 more like this held back)");
}

} // namespace
} // namespace mvr4
