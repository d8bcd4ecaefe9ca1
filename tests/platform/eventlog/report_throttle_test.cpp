// How often a repeating report reaches the event log, on a clock the test moves.
#include "platform/eventlog/report_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

// Reports given with their text keep each count apart: an outsider who varies the detail
// fills that kind's table, his counts stay each with its own detail (which keeps its place
// until said) or with the shared window they were held back in, and no report says
// another's count.
TEST(ReportThrottleApart, EachCountIsSaidOnlyByAReportOfItsOwnWindow) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 4, 3);
    const auto stranger = [&](int i) {
        const std::string address = "10.0.0." + std::to_string(i);
        return throttle.AdmitReport("stranger", address, "stranger at " + address, now);
    };
    std::size_t out = 0;
    for (int i = 0; i < 1000; ++i)
        out += stranger(i).has_value();
    EXPECT_EQ(out, 4u) << "three details of their own and one shared window";
    EXPECT_FALSE(stranger(1));
    EXPECT_EQ(throttle.AdmitReport("alert", "admin/mallory", "alert", now), 0u);

    now += 60s;
    EXPECT_EQ(stranger(5000), 0u) << "a detail of its own: 0 and 2 went, 1 stays";
    EXPECT_EQ(stranger(6000), 0u) << "the table's last place";
    EXPECT_EQ(stranger(7000), 1000u - 4u) << "the shared window says its own count";
    EXPECT_EQ(stranger(1), 1u) << "its own count, kept with it until said";
    EXPECT_TRUE(throttle.TakeUnsaid(now, true).empty()) << "every count was said";
}

// A kind that keeps its counts apart keeps its place until they are said.
TEST(ReportThrottleApart, AKindKeepsItsPlaceUntilItsCountIsSaid) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 1);
    EXPECT_EQ(throttle.AdmitReport("a", {}, "a", now), 0u);
    EXPECT_FALSE(throttle.AdmitReport("a", {}, "a", now));
    EXPECT_FALSE(throttle.AdmitReport("a", {}, "a", now));
    now += 60s;
    EXPECT_EQ(throttle.AdmitReport("b", {}, "b", now), 0u) << "beyond the bound";
    EXPECT_EQ(throttle.AdmitReport("a", {}, "a", now), 2u);
}

// Counts no later report of their window said are taken once the window closes, each with
// its own kind, detail and the text of the last report held back; a count that could not
// be written is taken again later.
TEST(ReportThrottleApart, CountsNoReportSaidAreTakenWhenTheirWindowCloses) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 4, 2);
    EXPECT_FALSE(throttle.NextUnsaid());
    EXPECT_EQ(throttle.AdmitReport("dropped", "uid 7", "uid 7 went silent", now), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(throttle.AdmitReport("dropped", "uid 7",
                                          "uid 7 went silent " + std::to_string(i), now));
    now += 10s;
    EXPECT_EQ(throttle.AdmitReport("dropped", "uid 8", "uid 8 went silent", now), 0u);
    EXPECT_FALSE(throttle.AdmitReport("dropped", "uid 8", "uid 8 went silent again", now));
    EXPECT_EQ(throttle.AdmitReport("refused", "uid 7", "refused uid 7", now), 0u);
    EXPECT_EQ(throttle.NextUnsaid(), now - 10s + 60s);
    EXPECT_TRUE(throttle.TakeUnsaid(now).empty()) << "no window has closed";

    now += 50s;
    auto unsaid = throttle.TakeUnsaid(now);
    ASSERT_EQ(unsaid.size(), 1u);
    EXPECT_EQ(unsaid[0].kind, "dropped");
    EXPECT_EQ(unsaid[0].detail, "uid 7");
    EXPECT_EQ(unsaid[0].text, "uid 7 went silent 2");
    EXPECT_EQ(unsaid[0].held_back, 3u);
    EXPECT_EQ(throttle.NextUnsaid(), now + 10s) << "uid 8's";
    throttle.Unwritten(unsaid[0]);
    EXPECT_EQ(throttle.NextUnsaid(), now) << "uid 7's again";

    now += 10s;
    unsaid = throttle.TakeUnsaid(now);
    ASSERT_EQ(unsaid.size(), 2u);
    std::sort(unsaid.begin(), unsaid.end(),
              [](const auto& a, const auto& b) { return a.detail < b.detail; });
    EXPECT_EQ(unsaid[0].held_back, 3u) << "taken again";
    EXPECT_EQ(unsaid[1].detail, "uid 8");
    EXPECT_EQ(unsaid[1].text, "uid 8 went silent again");
    EXPECT_EQ(unsaid[1].held_back, 1u);
    EXPECT_FALSE(throttle.NextUnsaid());
    EXPECT_EQ(throttle.AdmitReport("dropped", "uid 7", "uid 7 went silent", now), 0u)
        << "said once, never again";
}

// At a stop every count is taken, its window closed or not.
TEST(ReportThrottleApart, AtAStopEveryCountIsTaken) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s, 1, 1);
    EXPECT_EQ(throttle.AdmitReport("a", "x", "a x", now), 0u);
    EXPECT_FALSE(throttle.AdmitReport("a", "x", "a x", now));
    EXPECT_EQ(throttle.AdmitReport("a", "y", "a y", now), 0u); // the details beyond
    EXPECT_FALSE(throttle.AdmitReport("a", "y", "a y", now));
    EXPECT_EQ(throttle.AdmitReport("b", "x", "b x", now), 0u); // the kinds beyond
    EXPECT_FALSE(throttle.AdmitReport("b", "x", "b x", now));
    EXPECT_TRUE(throttle.TakeUnsaid(now).empty());
    const auto unsaid = throttle.TakeUnsaid(now, true);
    ASSERT_EQ(unsaid.size(), 3u);
    std::set<std::string> said;
    for (const auto& u : unsaid) {
        EXPECT_EQ(u.held_back, 1u);
        said.insert(u.text + (u.shared ? " shared" : "") + (u.beyond ? " beyond" : ""));
    }
    EXPECT_EQ(said, (std::set<std::string>{"a x", "a y shared", "b x shared beyond"}));
}

// A report that could not be written is taken with its text.
TEST(ReportThrottleApart, AnUnwrittenReportIsTakenWithItsText) {
    auto now = ReportThrottle::Clock::time_point{} + 1h;
    ReportThrottle throttle(1, 60s);
    EXPECT_EQ(throttle.AdmitReport("a", "x", "first", now), 0u);
    throttle.Unwritten("a", "x", 0, "first");
    const auto unsaid = throttle.TakeUnsaid(now + 60s);
    ASSERT_EQ(unsaid.size(), 1u);
    EXPECT_EQ(unsaid[0].text, "first");
    EXPECT_EQ(unsaid[0].held_back, 1u);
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
