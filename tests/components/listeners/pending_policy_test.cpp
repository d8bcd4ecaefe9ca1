// Which connection without a Logon gives way to a newcomer, and how often the reports that
// connecting peers cause go out.
#include "components/listeners/pending_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace mvr::listeners {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// gives_way is the index in `pending` of the connection that gives way; the last case expects 3,
// one past its three entries, when none does.
struct GivesWayCase {
    const char* name;
    std::vector<PendingView> pending;
    std::size_t gives_way;
};

TEST(GivesWay, TheConnectionThatShowsLeastSignOfLoggingOn) {
    // Placing now 100 s past the clock's epoch keeps every `ago` result a valid time point.
    const PendingClock::time_point now{seconds(100)};
    const auto ago = [&](milliseconds age) { return now - age; };
    const auto old = ago(seconds(3));
    const GivesWayCase cases[] = {
        {"the silent one among senders", {{5, old}, {0, ago(seconds(1))}, {9, old}}, 1},
        {"the longest connected among the silent",
         {{0, ago(seconds(1))}, {0, old}, {0, ago(seconds(2))}},
         1},
        {"a waiting Logon is kept", {{0, old, true}, {200, ago(seconds(1))}}, 1},
        // A newcomer has had no time to speak yet.
        {"not one within its first moment", {{0, ago(milliseconds(10))}, {7, old}}, 1},
        {"nobody while all are new or hold a Logon",
         {{0, ago(milliseconds(10))}, {90, old, true}, {0, ago(kNewcomerGrace / 2)}},
         3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GivesWay(c.pending, now), c.gives_way) << c.name;
}

TEST(GivesWay, TheNextOneToGiveWayIsTheFirstPastItsMoment) {
    const PendingClock::time_point t0{seconds(100)};
    // The entry at t0 is the earliest but holds a Logon, so it is passed over; t0 + 10 ms is the
    // earliest without one.
    const std::vector<PendingView> pending{
        {0, t0 + milliseconds(30)}, {0, t0, true}, {0, t0 + milliseconds(10)}};
    // Worked: the earliest candidate connected at t0 + 10 ms, so its moment ends at t0 + 10 ms +
    // kNewcomerGrace.
    EXPECT_EQ(NextToGiveWay(pending), t0 + milliseconds(10) + kNewcomerGrace);
    const std::vector<PendingView> logons{{0, t0, true}};
    // With only Logon holders nobody will ever give way, so the answer is the clock's maximum.
    EXPECT_EQ(NextToGiveWay(logons), PendingClock::time_point::max());
}

} // namespace
} // namespace mvr::listeners
