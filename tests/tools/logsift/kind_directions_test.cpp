// Which way each exchange message kind goes, with the flag clear (as the log tool asks)
// and set.
#include "quillion/store/kind_directions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using mvr4::server::IsIncomingKind;
using mvr4::server::IsOutgoingKind;

TEST(KindDirections, EachKindGoesOneWayOrNone) {
    const std::set<int> outgoing{1, 2, 3, 4, 6, 7, 24, 28, 29, 31};
    const std::set<int> incoming{8,  9,  10, 11, 12, 13, 14, 16, 17, 18, 19, 20,
                                 21, 25, 26, 27, 30, 32, 33, 34, 35, 36, 37};
    const std::set<int> outgoing_flagged{1, 2, 3, 6, 7, 24, 28, 29, 31};
    const std::set<int> incoming_flagged{8, 9, 10, 12, 13, 14, 25, 30, 32, 33};
    // Kinds run from -1 to 45 so that values outside every set are checked as going neither way.
    // With the flag set each set shrinks: outgoing loses 4, and incoming loses 11, 16 to 21, 26,
    // 27 and 34 to 37.
    for (int kind = -1; kind <= 45; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(IsOutgoingKind(kind, 0), outgoing.count(kind) == 1);
        EXPECT_EQ(IsIncomingKind(kind, 0), incoming.count(kind) == 1);
        EXPECT_EQ(IsOutgoingKind(kind, 1), outgoing_flagged.count(kind) == 1);
        EXPECT_EQ(IsIncomingKind(kind, 1), incoming_flagged.count(kind) == 1);
    }
}

} // namespace
