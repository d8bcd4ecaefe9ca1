// Named semaphores shared between processes.
#include "platform/base/hresult.h"
#include "platform/process/process.h"
#include "platform/process/running.h"
#include "platform/sync/event.h"
#include "platform/sync/named_semaphore.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace mvr::sync {
namespace {

struct NameCase {
    std::string input;
    std::string expected;
};

// Any character other than a letter, digit, dot, hyphen or underscore becomes _, and a leading /
// is added; 500 x's are cut to / plus kMaxSemaphoreName - 1 x's.
TEST(SanitiseSemaphoreName, Table) {
    const NameCase cases[] = {
        {"KOV_DbTrader_ZARIX", "/KOV_DbTrader_ZARIX"},
        {"Sched 1_DbTrader_ZARIX", "/Sched_1_DbTrader_ZARIX"},
        {"../etc/passwd", "/.._etc_passwd"},
        {"a.b-c", "/a.b-c"},
        {"\xe9t\xe9", "/_t_"},
        {std::string(500, 'x'), "/" + std::string(kMaxSemaphoreName - 1, 'x')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SanitiseSemaphoreName(c.input), c.expected) << c.input;
    // In the UTF-16 overload each non-ASCII character becomes a single _, so two such characters
    // give two underscores.
    EXPECT_EQ(SanitiseSemaphoreName(u"Sch\u00e9d\u4e00_DbTrader_ZARIX"), "/Sch_d__DbTrader_ZARIX");
}

// Each test keeps its semaphores in a directory of its own.
class NamedSemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // MVR_SEM_DIR sends the semaphores to a fresh temporary directory that TearDown removes,
        // and the pid in the name keeps concurrent runs apart.
        temp_.emplace("mvr-sem-test");
        dir_ = temp_->Path().string();
        ::setenv("MVR_SEM_DIR", dir_.c_str(), 1);
        name_ = "Sched " + std::to_string(::getpid()) + "_DbTrader_ZARIX";
    }
    void TearDown() override {
        ::unsetenv("MVR_SEM_DIR");
        temp_.reset();
    }
    bool DirectoryEmpty() const { return std::filesystem::is_empty(dir_); }

    // The peer program's arguments: `mode`, this test's semaphore name, `number`.
    std::vector<std::string> Peer(const char* mode, long number) const {
        return {MVR_SEMAPHORE_PEER, mode, name_, std::to_string(number)};
    }
    // Runs the peer program to its end (at most 20 s) and gives its exit code.
    int InPeer(const char* mode, long number) const {
        process::Options options;
        options.argv = Peer(mode, number);
        options.timeout = std::chrono::seconds(20);
        const auto result = process::Run(options);
        // A peer that timed out or was killed gives -1, a code no test expects.
        return result.outcome == process::Result::Outcome::Exited ? result.exit_code : -1;
    }

    std::optional<mvr::test::TempDir> temp_;
    std::string dir_;
    std::string name_;
};

TEST_F(NamedSemaphoreTest, OpenFindsOnlyALiveSemaphore) {
    DWORD error = 0;
    // Open fails with ERROR_FILE_NOT_FOUND while no process holds the semaphore.
    EXPECT_FALSE(NamedSemaphore::Open(name_, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    {
        bool existed = true;
        // Initial count 0 and maximum 65536; existed starts true so the check below shows that
        // Create cleared it.
        auto created = NamedSemaphore::Create(name_, 0, 65536, &error, &existed);
        ASSERT_TRUE(created) << error;
        EXPECT_FALSE(existed);
        EXPECT_EQ(error, ERROR_SUCCESS);
        EXPECT_EQ(created->Name(), SanitiseSemaphoreName(name_));

        auto opened = NamedSemaphore::Open(name_, &error);
        ASSERT_TRUE(opened) << error;
        EXPECT_EQ(opened->Maximum(), 65536);
        // A release through one handle is seen through the other: one wait succeeds and the next
        // finds the count at 0.
        ASSERT_EQ(opened->Release(1), ERROR_SUCCESS);
        EXPECT_EQ(created->Wait(0), WAIT_OBJECT_0);
        EXPECT_EQ(created->Wait(0), WAIT_TIMEOUT);

        // Creating again opens the same object with its own count and maximum.
        auto again = NamedSemaphore::Create(name_, 5, 10, &error, &existed);
        ASSERT_TRUE(again);
        EXPECT_TRUE(existed);
        EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
        EXPECT_EQ(again->Maximum(), 65536);
        EXPECT_EQ(again->Count(), 0);
    }
    EXPECT_TRUE(DirectoryEmpty()) << "the last close removes the name";
    EXPECT_FALSE(NamedSemaphore::Open(name_, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedSemaphoreTest, ReleaseKeepsTheMaximum) {
    DWORD error = 0;
    auto s = NamedSemaphore::Create(name_, 1, 3, &error);
    ASSERT_TRUE(s) << error;
    LONG previous = -1;
    // Count 1 plus 2 reaches the maximum of 3, and previous gets the old count 1; one more would
    // pass 3, so it fails with ERROR_TOO_MANY_POSTS and leaves both previous and the count
    // unchanged.
    EXPECT_EQ(s->Release(2, &previous), ERROR_SUCCESS);
    EXPECT_EQ(previous, 1);
    previous = -1;
    EXPECT_EQ(s->Release(1, &previous), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(s->Count(), 3);
    // A release of zero is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(s->Release(0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(s->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(s->Count(), 2);

    // An initial count above the maximum is refused, and so is an empty name, with
    // ERROR_INVALID_NAME.
    EXPECT_FALSE(NamedSemaphore::Create(name_ + "x", 4, 3, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(NamedSemaphore::Create("", 0, 3, &error));
    EXPECT_EQ(error, ERROR_INVALID_NAME);
}

TEST_F(NamedSemaphoreTest, FollowsNoLinkPlantedUnderItsName) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    // Builds the lock file's path from the directory, mvr-sem and the sanitised name with its
    // leading / turned into a dot, then adds .lock.
    const std::string planted = dir_ + "/mvr-sem" + SanitiseSemaphoreName(name_).replace(0, 1, ".");
    ASSERT_EQ(::symlink(victim.c_str(), (planted + ".lock").c_str()), 0);
    DWORD error = 0;
    // Create must refuse the symbolic link with ERROR_ACCESS_DENIED and leave the four-byte victim
    // file as it was.
    EXPECT_FALSE(NamedSemaphore::Create(name_, 0, 10, &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
}

TEST_F(NamedSemaphoreTest, MaximumPastThePipeLimitIsRefused) {
    DWORD error = 0;
    EXPECT_FALSE(NamedSemaphore::Create(name_, 0, 0x7FFFFFFF, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(NamedSemaphoreTest, AnotherProcessWakesTheWaiter) {
    DWORD error = 0;
    auto s = NamedSemaphore::Create(name_, 0, 65536, &error);
    ASSERT_TRUE(s) << error;
    Event stop(ResetMode::manual);
    // The stop event comes first, so WAIT_OBJECT_0 + 1 means the semaphore was the object
    // signalled.
    Waitable* const objects[] = {&stop, s.get()};

    // The peer opens the semaphore, releases 2 and exits; each of the next two waits takes one
    // count and a third finds none.
    ASSERT_EQ(InPeer("release", 2), 0);
    EXPECT_EQ(WaitForMultiple(objects, 5000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultiple(objects, 5000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultiple(objects, 0), WAIT_TIMEOUT);
}

TEST_F(NamedSemaphoreTest, WaiterInAnotherProcessTakesOneCount) {
    DWORD error = 0;
    auto s = NamedSemaphore::Create(name_, 0, 2, &error);
    ASSERT_TRUE(s) << error;
    process::StartOptions options;
    // The peer waits up to 20000 ms for one count; releasing 2 while it waits leaves 1 after it
    // takes its share.
    options.argv = Peer("wait", 20000);
    process::Running waiter(options);
    ASSERT_TRUE(waiter.Started());
    ASSERT_EQ(s->Release(2), ERROR_SUCCESS);
    const auto ended = waiter.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->ok());
    EXPECT_EQ(s->Count(), 1);
}

TEST_F(NamedSemaphoreTest, ASemaphoreLeftByADeadProcessIsGone) {
    // The peer creates the semaphore and exits without running destructors; afterwards the name is
    // gone from the directory and Open fails.
    ASSERT_EQ(InPeer("die-holding", 10), 0);
    DWORD error = 0;
    EXPECT_FALSE(NamedSemaphore::Open(name_, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(DirectoryEmpty());

    bool existed = true;
    // A new Create starts afresh with its own count of 1 and reports that nothing existed.
    auto fresh = NamedSemaphore::Create(name_, 1, 10, &error, &existed);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
    EXPECT_EQ(fresh->Count(), 1);
}

} // namespace
} // namespace mvr::sync
