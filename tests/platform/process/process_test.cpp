/*
 * Runs the helper program named by MVR_PROCESS_CHILD through mvr::process::Run and checks each
 * option against what the child prints or how it ends. Child builds Options that capture stdout
 * under a 10 s timeout, each test adjusts fields from there, and Start forwards to Run. Result
 * carries the outcome plus exit code, signal, start error and the captured streams, which Describe
 * turns into text.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

using mvr::process::Options;
using mvr::process::Result;

using namespace std::chrono_literals;

// A free function: inside a test body the name Run would find testing::Test::Run.
Result Start(const Options& options) {
    return mvr::process::Run(options);
}

Options Child(std::vector<std::string> args) {
    Options options;
    options.argv = {MVR_PROCESS_CHILD};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.capture_output = true;
    // The timeout bounds every test in case a child hangs.
    options.timeout = 10s;
    return options;
}

// Splits at each NUL and drops anything after the last one; the argv child ends every argument
// with NUL, so an empty argument survives as an empty string. Example: "a\0\0b\0" gives {"a", "",
// "b"}.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

TEST(ProcessTest, ArgumentsArriveUnchanged) {
    // Shell metacharacters, quotes, an empty string, an embedded newline, a leading dash and
    // hex-escaped bytes must all come back byte for byte, which holds only if nothing parses them
    // on the way.
    const std::vector<std::string> args = {"plain", "two words", "; rm -rf /tmp/x", "$(id)",
                                           "`id`",  "a|b&c>d<e", "'quoted'",        "\"dq\"",
                                           "*",     "~",         "$HOME",           "back\\slash",
                                           "",      "new\nline", "-Service",        "\xE9t\xE9"};
    std::vector<std::string> argv = {"argv"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Result result = Start(Child(argv));
    ASSERT_EQ(result.outcome, Result::Outcome::Exited);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(SplitNul(result.output), args);
}

TEST(ProcessTest, InputOutputAndExitCodes) {
    Options echo = Child({"echo"});
    // The full input must come back, and at over 200 000 bytes it exceeds what a pipe usually
    // buffers, so input and output cannot be moved strictly one after the other.
    echo.input = std::string("line one\nline two\n") + std::string(200'000, 'z'); // beyond a pipe
    Result result = Start(echo);
    ASSERT_TRUE(result.ok()) << mvr::process::Describe(result, echo);
    EXPECT_EQ(result.output, *echo.input);

    Options failing = Child({"stderr"});
    failing.capture_error = true;
    result = Start(failing);
    EXPECT_EQ(result.outcome, Result::Outcome::Exited);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "to stdout");
    EXPECT_EQ(result.error, "to stderr");
    // A normal nonzero exit is described by its code alone.
    EXPECT_EQ(mvr::process::Describe(result, failing), "exit code 3");

    result = Start(Child({"kill-self"}));
    EXPECT_EQ(result.outcome, Result::Outcome::Signalled);
    EXPECT_EQ(result.term_signal, SIGUSR1);
    EXPECT_EQ(mvr::process::Describe(result, failing), "signal 10 (SIGUSR1)");
}

TEST(ProcessTest, EnvironmentDirectoryAndDescriptors) {
    setenv("MVR_PROCESS_TEST_VAR", "parent", 1);
    Options env = Child({"env", "MVR_PROCESS_TEST_VAR"});
    EXPECT_EQ(Start(env).output, "parent");
    env.environment = {{"MVR_PROCESS_TEST_VAR", "child"}};
    EXPECT_EQ(Start(env).output, "child");
    // environment is cleared first so the unset is checked on its own, without an override
    // alongside it.
    env.environment.clear();
    env.unset_environment = {"MVR_PROCESS_TEST_VAR"};
    EXPECT_EQ(Start(env).output, "<unset>");

    Options cwd = Child({"cwd"});
    cwd.working_directory = "/";
    EXPECT_EQ(Start(cwd).output, "/");

    // A descriptor of ours without close-on-exec does not leak into the child.
    const int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The fds child lists open descriptors from 3 upward, so empty output means leaky, opened here
    // without O_CLOEXEC, never reached it.
    EXPECT_EQ(Start(Child({"fds"})).output, "");
    close(leaky);
}

TEST(ProcessTest, StartFailures) {
    Options missing;
    missing.argv = {"/nonexistent/program"};
    Result result = Start(missing);
    EXPECT_EQ(result.outcome, Result::Outcome::StartFailed);
    // A missing path gives ENOENT; a bare name that resolves to nothing and an empty argv also
    // come back as StartFailed.
    EXPECT_EQ(result.start_error, ENOENT);
    missing.argv = {"no-such-program-in-path-x9"};
    EXPECT_EQ(Start(missing).outcome, Result::Outcome::StartFailed);
    EXPECT_EQ(Start(Options{}).outcome, Result::Outcome::StartFailed);
}

TEST(ProcessTest, TimeOutEndsTheChildWithSigterm) {
    Options linger = Child({"linger"});
    // Long enough for a sanitized child on a loaded machine to say it is ready.
    linger.timeout = 3s;
    const auto start = std::chrono::steady_clock::now();
    const Result result = Start(linger);
    EXPECT_EQ(result.outcome, Result::Outcome::TimedOut);
    // Output written before the child was ended is still returned with the timed-out result.
    EXPECT_EQ(result.output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ProcessTest, TimeOutThenSigkillForAChildIgnoringSigterm) {
    Options stubborn = Child({"stubborn"});
    // The child ignores SIGTERM and would otherwise linger for a minute, so finishing inside 30 s
    // depends on the kill that follows kill_grace.
    stubborn.timeout = 300ms;
    stubborn.kill_grace = 200ms;
    const auto start = std::chrono::steady_clock::now();
    const Result result = Start(stubborn);
    EXPECT_EQ(result.outcome, Result::Outcome::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ProcessTest, CaptureIsBounded) {
    Options big = Child({"big", "64"}); // 64 KiB
    // The child writes 64 blocks of 1024 bytes; capture stops at 1000 and marks truncated, while
    // the child still exits normally, so ok() holds.
    big.max_capture = 1000;
    const Result result = Start(big);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_TRUE(result.truncated);
}

} // namespace
