// The hand-over of one frame between a sender and the socket thread: a pending frame is
// never replaced, a withdrawn one never written, a finished one signalled once.
#include "transports/tcp/send_slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace mvr4::server::rare {
namespace {

TEST(SendSlotTest, PhasesOfAFrame) {
    SendSlot<16> slot;
    EXPECT_FALSE(slot.Take()); // nothing queued
    slot.Queue("abcdef");
    EXPECT_TRUE(slot.Take());
    EXPECT_FALSE(slot.Withdraw()); // on the wire: no longer the sender's
    EXPECT_EQ(slot.Rest(), "abcdef");
    slot.written = 4;
    EXPECT_EQ(slot.Rest(), "ef");
    EXPECT_TRUE(slot.Take()); // still the same frame
    slot.Finish(S_OK);
    EXPECT_EQ(slot.phase.load(), SlotPhase::idle);
    EXPECT_EQ(slot.done_signal.Wait(0), WAIT_OBJECT_0);
}

TEST(SendSlotTest, WithdrawnFrameIsNeverTaken) {
    SendSlot<16> slot;
    slot.Queue("abc");
    EXPECT_TRUE(slot.Withdraw());
    EXPECT_FALSE(slot.Take());
    slot.Abandon(E_FAIL);
    EXPECT_EQ(slot.done_signal.Wait(0), WAIT_TIMEOUT);
}

TEST(SendSlotTest, LateSignalOfAnEarlierFrameIsNotTheNextOnes) {
    SendSlot<16> slot;
    slot.Queue("one");
    ASSERT_TRUE(slot.Take());
    slot.Finish(S_OK); // nobody waited for it
    slot.Queue("two");
    EXPECT_EQ(slot.done_signal.Wait(0), WAIT_TIMEOUT);
    slot.Abandon(MakeHresult(0x8007139F));
    EXPECT_EQ(slot.done_signal.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(slot.result.load(), MakeHresult(0x8007139F));
}

TEST(SendSlotTest, SenderWritesOnlyAFrameNobodyStarted) {
    SendSlot<16> slot;
    EXPECT_FALSE(slot.TakeQueued()); // nothing queued
    slot.Queue("one");
    ASSERT_TRUE(slot.Take());
    EXPECT_FALSE(slot.TakeQueued()); // the socket thread's now
    slot.Finish(S_OK);
    slot.Queue("two");
    ASSERT_TRUE(slot.TakeQueued());
    EXPECT_FALSE(slot.Withdraw());
    slot.FinishOwn();
    EXPECT_EQ(slot.phase.load(), SlotPhase::idle);
    EXPECT_EQ(slot.done_signal.Wait(0), WAIT_TIMEOUT); // neither its signal nor the first's
}

TEST(SendSlotTest, WithdrawAndTakeRaceHasOneWinner) {
    for (int round = 0; round < 2000; ++round) {
        SendSlot<8> slot;
        slot.Queue("x");
        bool taken = false;
        bool withdrawn = false;
        std::thread thread([&] { taken = slot.Take(); });
        withdrawn = slot.Withdraw();
        thread.join();
        ASSERT_NE(taken, withdrawn);
    }
}

} // namespace
} // namespace mvr4::server::rare
