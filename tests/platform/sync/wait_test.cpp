// Events, semaphores and waiting on several objects.
#include "platform/base/hresult.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mvr::sync {
namespace {

// Gathers raw pointers to the events, in their order, as the list WaitForMultiple takes; the
// vector still owns the events, so the result must not outlive it.
std::vector<Waitable*> Pointers(std::span<std::unique_ptr<Event>> events) {
    std::vector<Waitable*> result;
    for (auto& e : events)
        result.push_back(e.get());
    return result;
}

// One row: which of four automatic events are set before a zero wait, and what that wait must
// return.
struct WaitAnyCase {
    const char* name;
    std::vector<int> signalled;
    // WAIT_OBJECT_0 plus the lowest set index, or WAIT_TIMEOUT when none is set.
    DWORD expected;
};

class WaitAnyOrder : public ::testing::TestWithParam<WaitAnyCase> {};

// Only the event the wait reports is reset, by its automatic mode; other set events stay set. For
// "two", events 3 and 1 are set, the wait returns WAIT_OBJECT_0 + 1, and event 3 is still set
// afterwards.
TEST_P(WaitAnyOrder, LowestSignalledIndexWinsAndOnlyItIsTaken) {
    const auto& c = GetParam();
    std::vector<std::unique_ptr<Event>> events;
    for (int i = 0; i < 4; ++i)
        events.push_back(std::make_unique<Event>(ResetMode::automatic));
    for (int i : c.signalled)
        events[static_cast<std::size_t>(i)]->Set();
    const auto objects = Pointers(events);

    EXPECT_EQ(WaitForMultiple(objects, 0), c.expected);

    for (int i : c.signalled) {
        // True for just the reported index; in "none" there is nothing to check.
        const bool taken = c.expected == WAIT_OBJECT_0 + static_cast<DWORD>(i);
        EXPECT_EQ(events[static_cast<std::size_t>(i)]->IsSet(), !taken) << "object " << i;
    }
}

// "stop_first_wins" has all four set and index 0 wins, as a stop event placed first beats any work
// behind it.
INSTANTIATE_TEST_SUITE_P(Table, WaitAnyOrder,
                         ::testing::Values(WaitAnyCase{"none", {}, WAIT_TIMEOUT},
                                           WaitAnyCase{"first", {0}, WAIT_OBJECT_0},
                                           WaitAnyCase{"last", {3}, WAIT_OBJECT_0 + 3},
                                           WaitAnyCase{"two", {3, 1}, WAIT_OBJECT_0 + 1},
                                           WaitAnyCase{
                                               "stop_first_wins", {0, 1, 2, 3}, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Release(2) makes the count 2, and the first wait takes one from index 1, leaving 1. Once the
// manual stop event at index 0 is set, it wins and the semaphore keeps its count.
TEST(WaitForMultiple, MixesEventsAndSemaphores) {
    Event stop(ResetMode::manual);
    Semaphore commands(0, 10);
    Waitable* const objects[] = {&stop, &commands};

    ASSERT_EQ(commands.Release(2), ERROR_SUCCESS);
    EXPECT_EQ(WaitForMultiple(objects, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(commands.Count(), 1);
    stop.Set();
    EXPECT_EQ(WaitForMultiple(objects, 0), WAIT_OBJECT_0);
    EXPECT_EQ(commands.Count(), 1) << "the semaphore is not touched when the stop event wins";
}

// Neither object is ever signalled, so the 30 ms wait must end in WAIT_TIMEOUT, measured on the
// steady clock as no shorter than asked.
TEST(WaitForMultiple, TimesOutNoEarlierThanAsked) {
    Event never(ResetMode::manual);
    Semaphore empty(0, 1);
    Waitable* const objects[] = {&never, &empty};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultiple(objects, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// The thread may call Set before or after the wait begins; either way index 1 is reported and the
// automatic event is left reset. The jthread joins when the test ends.
TEST(WaitForMultiple, WakesWhenAnotherThreadSignals) {
    Event stop(ResetMode::manual);
    Event work(ResetMode::automatic);
    Waitable* const objects[] = {&stop, &work};
    std::jthread signaller([&] { work.Set(); });
    EXPECT_EQ(WaitForMultiple(objects, 5000), WAIT_OBJECT_0 + 1);
    EXPECT_FALSE(work.IsSet());
}

// Each refusal returns WAIT_FAILED and writes the reason through the third argument. Exactly
// MAXIMUM_WAIT_OBJECTS entries, even all the same set manual event, are accepted and report index
// 0.
TEST(WaitForMultiple, RejectsBadArguments) {
    Event e(ResetMode::manual, true);
    DWORD error = 0;
    EXPECT_EQ(WaitForMultiple({}, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);

    Waitable* const with_null[] = {&e, nullptr};
    EXPECT_EQ(WaitForMultiple(with_null, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);

    std::vector<Waitable*> too_many(MAXIMUM_WAIT_OBJECTS + 1, &e);
    EXPECT_EQ(WaitForMultiple(too_many, 0, &error), WAIT_FAILED);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    too_many.pop_back();
    EXPECT_EQ(WaitForMultiple(too_many, 0, &error), WAIT_OBJECT_0);
}

struct ResetCase {
    const char* name;
    ResetMode mode;
    std::array<DWORD, 2> waits; // two waits after one Set
    // Whether the event is still set after the two waits, before Reset.
    bool still_set;
};

class EventReset : public ::testing::TestWithParam<ResetCase> {};

// A second Set on a set event counts for nothing: an automatic event releases one zero wait and
// then times out, while a manual one keeps releasing until Reset.
TEST_P(EventReset, OneSetReleasesAsTheModeSays) {
    const auto& c = GetParam();
    Event e(c.mode);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    e.Set();
    e.Set(); // setting a set event changes nothing
    EXPECT_EQ(e.Wait(0), c.waits[0]);
    EXPECT_EQ(e.Wait(0), c.waits[1]);
    EXPECT_EQ(e.IsSet(), c.still_set);
    e.Reset();
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventReset,
    ::testing::Values(
        ResetCase{"automatic", ResetMode::automatic, {WAIT_OBJECT_0, WAIT_TIMEOUT}, false},
        ResetCase{"manual", ResetMode::manual, {WAIT_OBJECT_0, WAIT_OBJECT_0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A set automatic event releases one wait and then resets itself; Create hands back something
// tested as a bool and used through ->.
TEST(Event, InitiallySet) {
    Event e(ResetMode::automatic, true);
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    DWORD error = 1;
    auto created = Event::Create(ResetMode::manual, true, &error);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Wait(0), WAIT_OBJECT_0);
}

// Several threads wait on one object at once; `grants` of them must get it and the rest
// must be let go by the stop event.
template <typename Grant> int CountWinners(Waitable& object, int threads, int grants, Grant grant) {
    Event stop(ResetMode::manual);
    // Each winning thread releases one count here for the main thread; a maximum of `threads`
    // leaves room for every thread to win.
    Semaphore won(0, threads);
    std::atomic<int> winners{0};
    std::atomic<int> stopped{0};
    {
        // Leaving the block joins every thread, which happens only after stop is set, so the
        // counts checked below are final.
        std::vector<std::jthread> waiters;
        for (int i = 0; i < threads; ++i) {
            waiters.emplace_back([&] {
                // Stop is first, so a thread that finds both stop and the object signalled takes
                // stop.
                Waitable* const objects[] = {&stop, &object};
                // A thread still waiting after 5000 ms counts as neither, and the sum check then
                // fails.
                const DWORD r = WaitForMultiple(objects, 5000);
                if (r == WAIT_OBJECT_0 + 1) {
                    ++winners;
                    won.Release();
                } else if (r == WAIT_OBJECT_0) {
                    ++stopped;
                }
            });
        }
        // The grant may come before some threads wait; a set event or a semaphore count stays
        // until it is taken, so late waiters still get it.
        grant();
        // Stop is set only after `grants` threads have won; sooner, a thread that has not yet
        // waited would see stop first and lose its grant.
        for (int i = 0; i < grants; ++i)
            EXPECT_EQ(won.Wait(5000), WAIT_OBJECT_0);
        stop.Set();
    }
    // Every thread must end by winning or by being stopped.
    EXPECT_EQ(winners + stopped, threads);
    return winners;
}

TEST(Event, AutoResetReleasesOneWaiter) {
    Event e(ResetMode::automatic);
    EXPECT_EQ(CountWinners(e, 4, 1, [&] { e.Set(); }), 1);
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    Event e(ResetMode::manual);
    EXPECT_EQ(CountWinners(e, 4, 4, [&] { e.Set(); }), 4);
    EXPECT_TRUE(e.IsSet());
}

TEST(Semaphore, EachWaitTakesOneCount) {
    Semaphore s(0, 10);
    // Five waiters and three counts: three win and the count falls back to 0.
    EXPECT_EQ(CountWinners(s, 5, 3, [&] { EXPECT_EQ(s.Release(3), ERROR_SUCCESS); }), 3);
    EXPECT_EQ(s.Count(), 0);
}

struct ReleaseCase {
    const char* name;
    LONG initial;
    LONG maximum;
    LONG release;
    DWORD result;
    LONG previous; // -1: left untouched
    LONG count_after;
};

class SemaphoreRelease : public ::testing::TestWithParam<ReleaseCase> {};

// A release that would pass the maximum is refused whole. For "past_maximum", a count of 1 of 2
// plus 2 would make 3, so ERROR_TOO_MANY_POSTS is returned, previous stays -1 and the count stays
// 1. A zero or negative release gives ERROR_INVALID_PARAMETER.
TEST_P(SemaphoreRelease, KeepsTheMaximum) {
    const auto& c = GetParam();
    Semaphore s(c.initial, c.maximum);
    LONG previous = -1;
    EXPECT_EQ(s.Release(c.release, &previous), c.result);
    EXPECT_EQ(previous, c.previous);
    EXPECT_EQ(s.Count(), c.count_after);
    // A zero wait succeeds just when the count left is positive.
    EXPECT_EQ(s.Wait(0), c.count_after > 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
}

// "huge_count" adds 0x7FFFFFFF to 5, past both the maximum and the range of LONG; it is refused
// and the count stays 5.
INSTANTIATE_TEST_SUITE_P(
    Table, SemaphoreRelease,
    ::testing::Values(ReleaseCase{"one", 0, 2, 1, ERROR_SUCCESS, 0, 1},
                      ReleaseCase{"up_to_maximum", 1, 2, 1, ERROR_SUCCESS, 1, 2},
                      ReleaseCase{"past_maximum", 1, 2, 2, ERROR_TOO_MANY_POSTS, -1, 1},
                      ReleaseCase{"at_maximum", 2, 2, 1, ERROR_TOO_MANY_POSTS, -1, 2},
                      ReleaseCase{"many", 0, 65536, 65536, ERROR_SUCCESS, 0, 65536},
                      ReleaseCase{"huge_count", 5, 0x7FFFFFFF, 0x7FFFFFFF, ERROR_TOO_MANY_POSTS, -1,
                                  5},
                      ReleaseCase{"zero", 0, 2, 0, ERROR_INVALID_PARAMETER, -1, 0},
                      ReleaseCase{"negative", 1, 2, -1, ERROR_INVALID_PARAMETER, -1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A maximum of 0, an initial count above the maximum, or a negative initial count fails both ways:
// Create returns nothing with ERROR_INVALID_PARAMETER, and the constructor throws
// std::invalid_argument.
TEST(Semaphore, RejectsBadCounts) {
    for (auto [initial, maximum] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{-1, 2}}) {
        DWORD error = 0;
        EXPECT_FALSE(Semaphore::Create(initial, maximum, &error)) << initial << "/" << maximum;
        EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
        EXPECT_THROW(Semaphore(initial, maximum), std::invalid_argument);
    }
}

// Each wait takes one count; at zero a zero wait times out, and Release(2) can then fill it back
// to its maximum of 2.
TEST(Semaphore, WaitTakesOneCount) {
    Semaphore s(2, 2);
    EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(s.Release(2), ERROR_SUCCESS);
}

} // namespace
} // namespace mvr::sync
