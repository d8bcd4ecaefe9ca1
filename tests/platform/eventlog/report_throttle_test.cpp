// How often a repeating report reaches the event log, on a clock the test moves.
#include "platform/eventlog/report_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr::eventlog {
namespace {

using namespace std::chrono_literals;

class ReportThrottleTest : public ::testing::Test {
protected:
    // Whether a report under `key` goes out now, and with how many held back before it.
    std::string Try(std::string_view key) {
        const auto held = throttle_.Admit(key, now_);
        return held ? "out+" + std::to_string(*held) : "held";
    }

    ReportThrottle::Clock::time_point now_ = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle_{2, 60s, 3};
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

TEST_F(ReportThrottleTest, NewKeysBeyondTheBoundWaitUntilAWindowEnds) {
    EXPECT_EQ(Try("a"), "out+0");
    EXPECT_EQ(Try("b"), "out+0");
    EXPECT_EQ(Try("c"), "out+0");
    EXPECT_EQ(Try("d"), "held") << "a made-up key for every report slips past nothing";
    now_ += 60s;
    EXPECT_EQ(Try("d"), "out+0");
}

TEST_F(ReportThrottleTest, AReportThatCouldNotBeWrittenGivesItsPlaceBackAndIsCounted) {
    EXPECT_EQ(Try("cid0 closed"), "out+0");
    EXPECT_EQ(Try("cid0 closed"), "out+0");
    EXPECT_EQ(Try("cid0 closed"), "held");
    throttle_.Unwritten("cid0 closed", 0);
    EXPECT_EQ(Try("cid0 closed"), "out+2") << "the one held back and the one not written";
}

TEST_F(ReportThrottleTest, TextsAreKeysOfTheirOwn) {
    EXPECT_TRUE(throttle_.AdmitText(u"Security error!", now_));
    EXPECT_TRUE(throttle_.AdmitText(u"Security error!", now_));
    EXPECT_FALSE(throttle_.AdmitText(u"Security error!", now_));
    EXPECT_TRUE(throttle_.AdmitText(u"Security error?", now_));
}

TEST(ReportThrottleText, TheCountHeldBackIsSaid) {
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 0), u"The exchange closed the line.");
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 7),
              u"The exchange closed the line. (7 more like this held back)");
}

} // namespace
} // namespace mvr::eventlog
