// Reports held back by the throttle are said once their window is over, even when no later
// report of their kind comes; on a clock the test moves.
#include "platform/eventlog/throttled_reports.h"
#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr::eventlog {
namespace {

using namespace std::chrono_literals;
using Report = ThrottledReports::Report;

class ThrottledReportsTest : public ::testing::Test {
protected:
    // Admits one report at the fixture's current time with fixed severity, code and function, so
    // tests can check these are carried into the unsaid report; detail defaults to empty, so
    // different texts of one kind share a count.
    std::optional<Report> Say(std::string_view kind, std::u16string_view text,
                              std::u16string_view detail = {}) {
        return reports_.Admit(kind, detail, Report{2, E_FAIL, u"IsInOrder", std::u16string(text)},
                              now_);
    }

    ThrottledReports::Clock::time_point now_ = ThrottledReports::Clock::time_point{} + 1h;
    // Two reports of a kind and detail go out per 60 s window; the third and later ones within
    // that window are held back.
    ThrottledReports reports_{2, 60s};
};

TEST_F(ThrottledReportsTest, TheLastOneHeldBackIsSaidOnceItsWindowIsOverWithItsCount) {
    EXPECT_EQ(Say("sequence-high", u"Bigger than expected. 3")->text, u"Bigger than expected. 3");
    EXPECT_TRUE(Say("sequence-high", u"Bigger than expected. 4"));
    // Seqs 5 to 501 are 497 held-back reports, and 502 makes 498; only the text of the last one
    // held back is kept.
    for (int seq = 5; seq < 502; ++seq)
        EXPECT_FALSE(Say("sequence-high", u"Bigger than expected."));
    EXPECT_FALSE(Say("sequence-high", u"Bigger than expected. 502"));
    // The window opened with the first report, so its unsaid count falls due 60 s after it.
    EXPECT_EQ(reports_.NextUnsaidIn(now_), 60s);
    now_ += 59s;
    EXPECT_TRUE(reports_.TakeUnsaid(now_).empty()) << "the window is not over";
    EXPECT_EQ(reports_.NextUnsaidIn(now_), 1s);
    now_ += 1s;
    const auto unsaid = reports_.TakeUnsaid(now_);
    ASSERT_EQ(unsaid.size(), 1u);
    EXPECT_EQ(unsaid[0].text, u"Bigger than expected. 502 (the last of 498 like this held back)");
    EXPECT_EQ(unsaid[0].severity, 2);
    EXPECT_EQ(unsaid[0].code, E_FAIL);
    EXPECT_EQ(unsaid[0].function, u"IsInOrder");
    // Taking a count clears it, so even the stop flag finds nothing left to say.
    EXPECT_TRUE(reports_.TakeUnsaid(now_, true).empty()) << "said once";
    EXPECT_FALSE(reports_.NextUnsaidIn(now_));
    EXPECT_EQ(Say("sequence-high", u"Bigger than expected. 503")->text,
              u"Bigger than expected. 503")
        << "a count said is not said again";
}

TEST_F(ThrottledReportsTest, ACountALaterReportSaidIsNotSaidAgain) {
    Say("compid", u"Invalid value in <TargetCompID>.");
    Say("compid", u"Invalid value in <TargetCompID>.");
    EXPECT_FALSE(Say("compid", u"Invalid value in <TargetCompID>."));
    now_ += 60s;
    EXPECT_EQ(Say("compid", u"Invalid value in <TargetCompID>.")->text,
              u"Invalid value in <TargetCompID>. (1 more like this held back)");
    // The later report's own text already carried the count, so nothing is left unsaid even well
    // past the window.
    EXPECT_TRUE(reports_.TakeUnsaid(now_ + 120s).empty());
}

// Each detail (here the refusal's text) keeps its own count, said with its own text.
TEST_F(ThrottledReportsTest, EachDetailIsSaidWithItsOwnText) {
    for (int i = 0; i < 3; ++i) {
        Say("refused", u"Duplicate ClOrdID.", u"Duplicate ClOrdID.");
        Say("refused", u"Unknown Exchange ID", u"Unknown Exchange ID");
    }
    Say("refused", u"Unknown Exchange ID", u"Unknown Exchange ID");
    // Duplicate had 3 reports, 2 out and 1 held; Unknown had 4, 2 out and 2 held, so each detail
    // yields its own unsaid report.
    auto unsaid = reports_.TakeUnsaid(now_ + 60s);
    ASSERT_EQ(unsaid.size(), 2u);
    // The test does not rely on the order TakeUnsaid returns, so the pair is put in a fixed order
    // first.
    if (unsaid[0].text.starts_with(u"Unknown"))
        std::swap(unsaid[0], unsaid[1]);
    EXPECT_EQ(unsaid[0].text, u"Duplicate ClOrdID. (the last of 1 like this held back)");
    EXPECT_EQ(unsaid[1].text, u"Unknown Exchange ID (the last of 2 like this held back)");
}

// At a stop every count goes out, whether or not its window is over.
TEST_F(ThrottledReportsTest, AtAStopEveryCountIsSaid) {
    Say("fields", u"a");
    Say("fields", u"b");
    Say("fields", u"c");
    EXPECT_TRUE(reports_.TakeUnsaid(now_).empty());
    // With the stop flag, c's count is taken even though its window, opened by a, is still open,
    // which the call just above showed.
    const auto unsaid = reports_.TakeUnsaid(now_, true);
    ASSERT_EQ(unsaid.size(), 1u);
    EXPECT_EQ(unsaid[0].text, u"c (the last of 1 like this held back)");
}

// The process's tick, which tests move on, is the clock.
TEST(ThrottledReportsClock, IsTheProcessTick) {
    const auto before = ThrottledReports::Now();
    // Moving the process-wide tick offset must move ThrottledReports::Now with it; Reset puts the
    // tick back for the tests that follow.
    time::Clock::SetTickOffset(61s);
    const auto after = ThrottledReports::Now();
    time::Clock::Reset();
    EXPECT_GE(after - before, 61s);
}

} // namespace
} // namespace mvr::eventlog
