// A thread stopped within a bound: it is waited for when it ends in time and let go when it
// does not, and a thread let go finishes later without touching its freed owner.
#include "platform/sync/bounded_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace mvr::sync {
namespace {

using namespace std::chrono_literals;

TEST(BoundedThreadTest, AThreadThatEndsInTimeIsWaitedForAndKnowsItself) {
    BoundedThread thread;
    std::promise<bool> current;
    ASSERT_TRUE(thread.Start([&] { current.set_value(thread.IsCurrent()); }));
    EXPECT_TRUE(current.get_future().get());
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_TRUE(thread.StopWithin(10s));
    EXPECT_FALSE(thread.Running());
    EXPECT_TRUE(thread.StopWithin(0ms)) << "a thread that never ran, or ran and was waited for";
}

TEST(BoundedThreadTest, AThreadStillRunningIsLetGoAndOutlivesItsOwner) {
    std::promise<void> release;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        auto thread = std::make_unique<BoundedThread>();
        ASSERT_TRUE(thread->Start([gate = release.get_future().share(), finished] {
            gate.wait();
            *finished = true;
        }));
        EXPECT_FALSE(thread->StopWithin(20ms));
        EXPECT_FALSE(thread->Running());
    } // the owner is gone while its thread still runs
    release.set_value();
    for (int i = 0; i < 500 && !*finished; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*finished);
}

// The owner's last reference held by the body: the owner ends on its own thread.
TEST(BoundedThreadTest, AnOwnerMayEndOnItsOwnThread) {
    struct Owner {
        BoundedThread thread;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> started;
    std::promise<void> ended;
    auto done = ended.get_future();
    ASSERT_TRUE(owner->thread.Start(
        [owner, go = started.get_future().share(),
         ended = std::make_shared<std::promise<void>>(std::move(ended))]() mutable {
            go.wait();
            EXPECT_TRUE(owner->thread.StopWithin(10s)); // on itself: nothing to wait for
            owner.reset();
            ended->set_value();
        }));
    owner.reset();
    started.set_value();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace mvr::sync
