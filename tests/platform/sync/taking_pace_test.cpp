// How long a peer that owes bytes may take none, from the looks the sender takes at it: what
// its end acknowledged, what was written to it and the window it advertised.
#include "platform/sync/taking_pace.h"

#include <gtest/gtest.h>

#include <optional>

namespace mvr::sync::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kTimeout = 2000ms;
constexpr std::uint64_t kBuffer = 32 * 1024;

class TakingPaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        pace_.Start(kTimeout);
        pace_.Connected(start_);
    }
    // A look `at` ms after the connection.
    void Look(milliseconds at, std::uint64_t acked, std::uint64_t written,
              std::optional<std::uint64_t> window) {
        pace_.Look(start_ + at, acked, written, window);
    }
    // The peer's buffers fill at once from a backlog: a look with the window open, then looks
    // every tenth of the time-out that find nothing more taken.
    void FillsAtOnce(milliseconds until) {
        Look(0ms, 0, 0, kBuffer);
        Look(10ms, kBuffer, 4 * kBuffer, 0);
        for (milliseconds at = 200ms; at <= until; at += 200ms)
            Look(at, kBuffer, 4 * kBuffer, 0);
    }

    const TakingPace::Clock::time_point start_ = TakingPace::Clock::now();
    TakingPace pace_;
};

// Its full buffers take nothing more: it is given the time-out from when it last took bytes.
TEST_F(TakingPaceTest, APeerThatReadsNothingIsGivenTheTimeOut) {
    FillsAtOnce(5000ms);
    EXPECT_EQ(pace_.Allowance(), kTimeout);
    EXPECT_EQ(pace_.TakenAt(), start_ + 10ms);
}

// A reader that empties its 32 KiB at 3 KB a second is seen to take bytes every 11 s, or up to
// twice that when the system's probes come late: it is allowed that, from the first time it
// showed its pace on.
TEST_F(TakingPaceTest, AReaderIsAllowedTheWaitsItsPaceBrings) {
    constexpr std::uint64_t kRate = 3000; // bytes a second
    const milliseconds drain(1000 * kBuffer / kRate);
    FillsAtOnce(1000ms);
    std::uint64_t acked = kBuffer;
    for (milliseconds at = drain; at <= 4 * drain; at += drain) {
        acked += kBuffer;
        Look(at, acked, acked + 3 * kBuffer, 0);
        EXPECT_GE(pace_.Allowance(), kTimeout + 2 * drain) << at.count();
        EXPECT_LT(pace_.Allowance(), TakingPace::kLongest);
    }
}

// A peer whose buffers a backlog filled at once and that then takes a little more, too little
// to tell its pace (its system opens its window again only once it has read most of what it
// holds), reads: it is given the time-out five times over, and keeps it for what it takes
// next. One whose full buffers take nothing more is given the time-out.
TEST_F(TakingPaceTest, APeerThatTakesBeyondItsFullBuffersReads) {
    struct Case {
        const char* name;
        std::uint64_t more; // taken at 1500 ms, beyond the full buffers
        milliseconds allowance;
    };
    for (const Case& c : {Case{"a segment", 1400, 5 * kTimeout}, Case{"nothing", 0, kTimeout}}) {
        SCOPED_TRACE(c.name);
        pace_.Start(kTimeout);
        pace_.Connected(start_);
        FillsAtOnce(1400ms);
        Look(1500ms, kBuffer + c.more, 4 * kBuffer, 0);
        for (milliseconds at = 1700ms; at <= 9000ms; at += 200ms)
            Look(at, kBuffer + c.more, 4 * kBuffer, 0);
        EXPECT_EQ(pace_.Allowance(), c.allowance);
        EXPECT_EQ(pace_.TakenAt(), start_ + (c.more > 0 ? 1500ms : 10ms));
    }
}

// Room its buffers still had when they were first seen full (a window smaller than a segment,
// which the sender waits with) is no sign of reading.
TEST_F(TakingPaceTest, RoomItStillHadWhenFullShowsNoPace) {
    constexpr std::uint64_t kLeft = 1000;
    Look(0ms, 0, 0, kBuffer);
    Look(10ms, kBuffer - kLeft, 2 * kBuffer, kLeft);
    for (milliseconds at = 200ms; at <= 1000ms; at += 200ms)
        Look(at, kBuffer - kLeft, 2 * kBuffer, kLeft);
    Look(1200ms, kBuffer, 2 * kBuffer, 0);
    for (milliseconds at = 1400ms; at <= 5000ms; at += 200ms)
        Look(at, kBuffer, 2 * kBuffer, 0);
    EXPECT_EQ(pace_.Allowance(), kTimeout);
    EXPECT_EQ(pace_.TakenAt(), start_ + 1200ms);
}

// Without the window no pace is learnt: a peer is given what it was last given.
TEST_F(TakingPaceTest, WithoutTheWindowThePeerIsGivenTheTimeOut) {
    Look(0ms, 0, 0, std::nullopt);
    Look(10ms, kBuffer, 4 * kBuffer, std::nullopt);
    for (milliseconds at = 200ms; at <= 20000ms; at += 200ms)
        Look(at, kBuffer + at.count() / 10000 * kBuffer, 4 * kBuffer, std::nullopt);
    EXPECT_EQ(pace_.Allowance(), kTimeout);
}

// What the peer was given carries over to its next connection, whose buffers fill at once
// before it can show its pace; each drop doubles it, and a new start of the link forgets it.
TEST_F(TakingPaceTest, TheNextConnectionIsGivenWhatTheStandbyWasLastGiven) {
    FillsAtOnce(1000ms);
    Look(11000ms, 2 * kBuffer, 4 * kBuffer, 0);
    const milliseconds paced = pace_.Allowance();
    ASSERT_GT(paced, kTimeout);
    pace_.Connected(start_ + 20000ms);
    EXPECT_EQ(pace_.Allowance(), paced);

    pace_.Dropped();
    pace_.Connected(start_ + 60000ms);
    EXPECT_EQ(pace_.Allowance(), 2 * paced);
    pace_.Dropped();
    EXPECT_EQ(pace_.Allowance(), 4 * paced);

    pace_.Start(kTimeout);
    pace_.Connected(start_ + 90000ms);
    EXPECT_EQ(pace_.Allowance(), kTimeout);
}

// A peer that caught up owes nothing: what it takes later is timed afresh, from what it was
// last given.
TEST_F(TakingPaceTest, APeerThatCaughtUpIsTimedAfresh) {
    FillsAtOnce(1000ms);
    Look(11000ms, 2 * kBuffer, 4 * kBuffer, 0);
    const milliseconds paced = pace_.Allowance();
    Look(30000ms, 4 * kBuffer, 4 * kBuffer, kBuffer);
    EXPECT_EQ(pace_.TakenAt(), start_ + 30000ms);
    EXPECT_EQ(pace_.Allowance(), paced);
}

} // namespace
} // namespace mvr::sync::test
