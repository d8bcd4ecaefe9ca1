// What direct mode holds while the components are created: the bound, and that what is
// handed in while the held messages are routed, on that thread or another, comes after them.
#include "host/direct_hold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace mvr::host {
namespace {

// Stand-ins for messages: only their addresses are held and compared.
ISMessage* Fake(std::uintptr_t n) {
    return reinterpret_cast<ISMessage*>(n * 8);
}

TEST(DirectHold, HoldsUpToTheBoundAndRoutesInArrivalOrderOnceOpen) {
    DirectHold hold;
    std::vector<ISMessage*> first(DirectHold::kMaximum - 1, Fake(1));
    EXPECT_EQ(hold.Admit(first), DirectHold::Admission::held);
    ISMessage* two[] = {Fake(2), Fake(3)};
    EXPECT_EQ(hold.Admit(two), DirectHold::Admission::full); // nothing of it taken
    ISMessage* last[] = {Fake(4)};
    EXPECT_EQ(hold.Admit(last), DirectHold::Admission::held);

    std::vector<ISMessage*> routed;
    std::thread other;
    std::size_t routed_before_other = 0;
    hold.Open([&](ISMessage* m) {
        if (routed.empty()) {
            // A delivery that hands in a further message: it comes after the held ones.
            ISMessage* later[] = {Fake(5)};
            EXPECT_EQ(hold.Admit(later), DirectHold::Admission::held);
            // Another thread waits until everything held has been routed.
            other = std::thread([&] {
                EXPECT_EQ(hold.Admit(last), DirectHold::Admission::route);
                routed_before_other = routed.size();
            });
        }
        routed.push_back(m);
    });
    other.join();
    EXPECT_EQ(routed_before_other, DirectHold::kMaximum + 1);
    ASSERT_EQ(routed.size(), DirectHold::kMaximum + 1);
    EXPECT_EQ(routed[DirectHold::kMaximum - 1], Fake(4));
    EXPECT_EQ(routed.back(), Fake(5));
    EXPECT_EQ(hold.Admit(last), DirectHold::Admission::route);

    hold.Hold();
    EXPECT_EQ(hold.Admit(last), DirectHold::Admission::held);
    EXPECT_EQ(hold.Close(), std::vector<ISMessage*>{Fake(4)});
    EXPECT_EQ(hold.Admit(last), DirectHold::Admission::route);
}

} // namespace
} // namespace mvr::host
