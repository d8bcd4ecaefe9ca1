// The queued scheduler's queue: a wake-up takes everything queued up to its bound, in
// arrival order, and the semaphore keeps exactly one count per message left, so that no
// message waits without a wake-up and no wake-up finds nothing.
#include "host/message_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace mvr::host {
namespace {

// Stand-ins for messages: only their addresses are queued and compared.
ISMessage* Slot(std::uintptr_t n) {
    return reinterpret_cast<ISMessage*>(n * 8);
}

struct DrainCase {
    const char* name;
    std::vector<std::size_t> pushes; // the sizes of the hand-ins, in order
    std::size_t limit;               // the most taken on one wake-up
    std::size_t wake_ups;            // the wake-ups it takes to empty the queue
};

void PrintTo(const DrainCase& c, std::ostream* out) {
    *out << c.name;
}

const DrainCase kDrains[] = {
    {"OneMessage", {1}, 64, 1},
    {"OneBurstWithinTheBound", {40}, 64, 1},
    {"SeveralHandInsTakenTogether", {1, 5, 20}, 64, 1},
    {"ExactlyTheBound", {64}, 64, 1},
    {"PastTheBoundTakesMoreWakeUps", {64, 64, 1}, 64, 3},
    {"ABoundOfOneTakesOneAtATime", {3, 2}, 1, 5},
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, TakesEverythingQueuedInArrivalOrderOneWakeUpPerBatch) {
    const auto& c = GetParam();
    MessageQueue queue;
    std::uintptr_t next = 1;
    for (const std::size_t size : c.pushes) {
        std::vector<ISMessage*> batch;
        for (std::size_t i = 0; i < size; ++i)
            batch.push_back(Slot(next++));
        LONG previous = 0;
        ASSERT_EQ(queue.Push(batch, &previous), ERROR_SUCCESS);
    }
    std::vector<ISMessage*> taken;
    std::size_t wake_ups = 0;
    std::vector<ISMessage*> out(c.limit);
    while (queue.Signal().Wait(0) == WAIT_OBJECT_0) {
        ++wake_ups;
        const std::size_t n = queue.Take(out);
        ASSERT_GT(n, 0u) << "a wake-up found nothing";
        ASSERT_LE(n, c.limit);
        taken.insert(taken.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        // What is left keeps its counts: one each, no more.
        EXPECT_EQ(queue.Signal().Count(), static_cast<LONG>(next - 1 - taken.size()));
    }
    EXPECT_EQ(wake_ups, c.wake_ups);
    ASSERT_EQ(taken.size(), next - 1);
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i], Slot(i + 1)) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, Drain, ::testing::ValuesIn(kDrains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageQueue, AfterCloseAWakeUpFindsNothingAndPushesAreRefused) {
    MessageQueue queue;
    ISMessage* three[] = {Slot(1), Slot(2), Slot(3)};
    LONG previous = 0;
    ASSERT_EQ(queue.Push(three, &previous), ERROR_SUCCESS);
    EXPECT_EQ(queue.Close(), std::vector<ISMessage*>(std::begin(three), std::end(three)));
    ASSERT_EQ(queue.Signal().Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    std::array<ISMessage*, 64> out{};
    EXPECT_EQ(queue.Take(out), 0u);
    EXPECT_EQ(queue.Push(three, &previous), MessageQueue::kClosedError);
}

TEST(MessageQueue, TakeAllEmptiesTheQueueWithItsCountsAndLeavesItOpen) {
    MessageQueue queue;
    ISMessage* three[] = {Slot(1), Slot(2), Slot(3)};
    LONG previous = 0;
    ASSERT_EQ(queue.Push(three, &previous), ERROR_SUCCESS);
    EXPECT_EQ(queue.TakeAll(), std::vector<ISMessage*>(std::begin(three), std::end(three)));
    // No count is left for a wake-up that would find nothing.
    EXPECT_EQ(queue.Signal().Count(), 0);
    ISMessage* later[] = {Slot(4)};
    ASSERT_EQ(queue.Push(later, &previous), ERROR_SUCCESS);
    ASSERT_EQ(queue.Signal().Wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
    std::array<ISMessage*, 64> out{};
    ASSERT_EQ(queue.Take(out), 1u);
    EXPECT_EQ(out[0], Slot(4));
}

} // namespace
} // namespace mvr::host
