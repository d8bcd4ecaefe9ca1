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

TEST_F(ReportThrottleTest, KeysBeyondTheBoundShareOneWindowAndAreCounted) {
    EXPECT_EQ(Try("a"), "out+0");
    EXPECT_EQ(Try("b"), "out+0");
    EXPECT_EQ(Try("c"), "out+0");
    EXPECT_EQ(Try("d"), "out+0");
    EXPECT_EQ(Try("e"), "out+0");
    EXPECT_EQ(Try("f"), "held") << "a made-up key for every report slips past nothing";
    EXPECT_EQ(Try("g"), "held");
    EXPECT_EQ(Try("a"), "out+0") << "a key that has its place keeps it";
    now_ += 60s;
    EXPECT_EQ(Try("a"), "out+0");
    EXPECT_EQ(Try("b"), "out+0");
    EXPECT_EQ(Try("c"), "out+0");
    EXPECT_EQ(Try("h"), "out+2") << "the shared window says what it held back";
}

// An outsider who varies the detail of one kind of report (the address he calls from)
// fills that kind's table only: every other kind still goes out, and what his reports had
// held back is said by the next of them that goes out.
TEST(ReportThrottleKinds, DetailsOfOneKindNeverCrowdOutAnother) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 4, 3);
    const auto stranger = [&](int i) {
        return throttle.Admit("stranger", "10.0.0." + std::to_string(i), now);
    };
    std::size_t out = 0;
    for (int i = 0; i < 1000; ++i)
        out += stranger(i).has_value();
    EXPECT_EQ(out, 4u) << "three details of their own and one shared window";
    EXPECT_EQ(throttle.Admit("alert", "admin/mallory", now), 0u);
    EXPECT_EQ(throttle.Admit("alert", "admin/eve", now), 0u);
    EXPECT_EQ(throttle.Admit("module down", now), 0u);
    EXPECT_FALSE(throttle.Admit("alert", "admin/mallory", now));
    EXPECT_FALSE(stranger(1));

    now += 60s;
    const auto next = stranger(5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 1000u - 4u + 1u) << "nothing held back goes uncounted";
    EXPECT_EQ(throttle.Admit("alert", "admin/root", now), 0u);
    EXPECT_EQ(throttle.Admit("alert", "admin/mallory", now), 1u);
}

// A detail dropped to make room for another keeps its count with its kind.
TEST(ReportThrottleKinds, ADroppedDetailHandsItsCountToItsKind) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 4, 1);
    EXPECT_EQ(throttle.Admit("refused", "a", now), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(throttle.Admit("refused", "a", now));
    now += 60s;
    EXPECT_EQ(throttle.Admit("refused", "b", now), 5u);
    EXPECT_EQ(throttle.Admit("refused", "c", now), 0u) << "the shared window";
}

// A kind dropped to make room keeps its count with the kinds beyond the bound.
TEST(ReportThrottleKinds, ADroppedKindHandsItsCountOn) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 1);
    EXPECT_EQ(throttle.Admit("a", now), 0u);
    EXPECT_FALSE(throttle.Admit("a", now));
    EXPECT_FALSE(throttle.Admit("a", now));
    now += 60s;
    EXPECT_EQ(throttle.Admit("b", now), 0u);
    EXPECT_EQ(throttle.Admit("c", now), 2u) << "beyond the bound, with what a had held back";
}

TEST(ReportThrottleKinds, AnUnwrittenReportOfAKindIsCountedThere) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 4, 1);
    EXPECT_EQ(throttle.Admit("refused", "a", now), 0u);
    EXPECT_EQ(throttle.Admit("refused", "b", now), 0u); // the shared window
    throttle.Unwritten("refused", "b", 0);
    throttle.Unwritten("refused", "a", 0);
    EXPECT_EQ(throttle.AdmitText("refused", u"c", now), 2u) << "both, each with its place back";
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

// The text a report goes out with says what was held back before it, under its kind too.
TEST_F(ReportThrottleTest, AReportsTextSaysWhatWasHeldBackBeforeIt) {
    for (int i = 0; i < 3; ++i)
        (void)throttle_.TextToReport(u"Refused.", now_);
    EXPECT_FALSE(throttle_.TextToReport(u"Refused.", now_));
    EXPECT_EQ(throttle_.TextToReport("stranger", u"Refused.", now_), u"Refused.");
    now_ += 60s;
    EXPECT_EQ(throttle_.TextToReport(u"Refused.", now_), u"Refused. (2 more like this held back)");
}

TEST(ReportThrottleText, TheCountHeldBackIsSaid) {
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 0), u"The exchange closed the line.");
    EXPECT_EQ(WithHeldBack(u"The exchange closed the line.", 7),
              u"The exchange closed the line. (7 more like this held back)");
}

} // namespace
} // namespace mvr::eventlog
