/*
 * Checks that debugger output reaches standard error only when MVR_DEBUG_OUTPUT is set, and that a
 * full stream does not block the writer. It also checks that the last-error value is kept per
 * thread. The output checks run debug_child in its own process, so each run controls its own
 * environment and standard error.
 */
#include "platform/debug/lasterror.h"
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using mvr::process::Options;
using mvr::process::Result;

// When enabled is false the variable is removed, so a value inherited from the test's own
// environment cannot turn output on.
Result RunChild(const std::string& mode, bool enabled) {
    Options options;
    options.argv = {MVR_DEBUG_CHILD, mode};
    options.capture_output = true;
    options.capture_error = true;
    options.timeout = std::chrono::seconds(20);
    if (enabled)
        options.environment = {{"MVR_DEBUG_OUTPUT", "1"}};
    else
        options.unset_environment = {"MVR_DEBUG_OUTPUT"};
    return mvr::process::Run(options);
}

TEST(DebugOutputTest, WritesToStandardErrorOnlyWhenAskedTo) {
    Result on = RunChild("write", true);
    ASSERT_TRUE(on.ok()) << on.error;
    // Wide text arrives as UTF-8 with a newline added, narrow text is written as given, and the
    // null strings write nothing.
    EXPECT_EQ(on.error, "CKOVModule::Initialize(End) caf\xC3\xA9\nnarrow line\n");
    Result off = RunChild("write", false);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off.error, "");
}

// The child floods a pipe that nobody reads. Exiting normally and printing done proves that no
// write waited for room.
TEST(DebugOutputTest, AFullStreamDropsTextInsteadOfBlocking) {
    const Result result = RunChild("flood", true);
    ASSERT_EQ(result.outcome, Result::Outcome::Exited) << mvr::process::Describe(result, {});
    EXPECT_EQ(result.output, "done\n");
}

// A new thread starts at 0, and its change does not reach the main thread's value of 5.
TEST(LastErrorTest, PerThread) {
    SetLastError(5);
    std::thread other([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(87);
    });
    other.join();
    EXPECT_EQ(GetLastError(), 5u);
}

} // namespace
