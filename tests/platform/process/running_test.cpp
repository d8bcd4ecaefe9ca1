// Children left running: started, waited for with a bound, stopped (also one that ignores
// SIGTERM), and their output in a file.
#include "platform/process/running.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace {

using mvr::process::Result;
using mvr::process::Running;
using mvr::process::StartOptions;

using namespace std::chrono_literals;

// Sends the helper's stdout to output, or nowhere in particular when empty, and sets a 300 ms
// grace so a child ignoring SIGTERM is killed soon after Stop.
StartOptions RunningChild(std::vector<std::string> args, const std::filesystem::path& output = {}) {
    StartOptions options;
    options.argv = {MVR_PROCESS_CHILD};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output_file = output;
    options.kill_grace = 300ms;
    return options;
}

// The child writes "ready" once it has set itself up; waits at most 20 s for that.
bool Ready(const std::string& output) {
    // 2000 checks 10 ms apart make the 20 s bound, re-reading the whole file each time.
    for (int i = 0; i < 2000; ++i) {
        if (mvr::test::ReadAll(output).starts_with("ready"))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Running, ReportsTheExitOfAChildThatEnds) {
    const mvr::test::TempDir dir("running");
    Running child(RunningChild({"argv", "a", "b"}, dir.File("out")));
    ASSERT_TRUE(child.Started());
    EXPECT_GT(child.Pid(), 0);
    const auto result = child.Wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, Result::Outcome::Exited);
    EXPECT_EQ(result->exit_code, 0);
    // The argv mode ends each argument with a NUL, so the file holds exactly four bytes; the
    // length is given because a plain literal would stop at the first NUL.
    EXPECT_EQ(mvr::test::ReadAll(dir.File("out")), std::string("a\0b\0", 4));
}

TEST(Running, WaitIsBoundedAndStopEndsTheChild) {
    struct Case {
        const char* mode;
        int signal; // what ends it
    };
    // linger ends on the SIGTERM that Stop sends; stubborn ignores it, so only the SIGKILL after
    // the grace ends that child.
    constexpr Case cases[] = {{"linger", SIGTERM}, {"stubborn", SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const mvr::test::TempDir dir("running");
        Running child(RunningChild({c.mode}, dir.File("out")));
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(Ready(dir.File("out"))); // its handler is in place
        // A short wait on a child still running returns empty rather than a result.
        EXPECT_FALSE(child.Wait(50ms));
        const Result stopped = child.Stop();
        EXPECT_EQ(stopped.outcome, Result::Outcome::Signalled);
        EXPECT_EQ(stopped.term_signal, c.signal);
        EXPECT_EQ(child.Stop().term_signal, c.signal); // stopping again changes nothing
    }
}

TEST(Running, SignalReachesTheChild) {
    Running child(RunningChild({"linger"}));
    ASSERT_TRUE(child.Started());
    // SIGINT keeps its default action in the linger child, so it ends the child and Wait reports
    // that signal.
    child.Signal(SIGINT);
    const auto result = child.Wait(20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->term_signal, SIGINT);
}

TEST(Running, AProgramThatCannotStartSaysWhy) {
    StartOptions options;
    options.argv = {"/nonexistent/program"};
    Running child(options);
    EXPECT_FALSE(child.Started());
    // A failed start leaves Pid at -1, makes Wait return empty, and makes Stop report StartFailed.
    EXPECT_EQ(child.StartError(), ENOENT);
    EXPECT_EQ(child.Pid(), -1);
    EXPECT_FALSE(child.Wait(10ms));
    EXPECT_EQ(child.Stop().outcome, Result::Outcome::StartFailed);
}

} // namespace
