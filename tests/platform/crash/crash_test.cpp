/*
 * Runs the crash_child program in a fresh process for each kind of crash and reads the report it
 * leaves. RunChild starts the child with a mode and a report directory, captures both output
 * streams and sets the environment the child needs. The tests then check how the process ended,
 * the report path it printed, the report's fields and the report's owner-only mode. TempDirTest
 * supplies dir_ and ReadAll.
 */
#include "platform/process/process.h"
#include "tests/support/temp_dir_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using mvr::process::Options;
using mvr::process::Result;
namespace fs = std::filesystem;

class CrashTest : public mvr::test::TempDirTest {
protected:
    Result RunChild(const fs::path& program, const std::string& mode, const std::string& dir) {
        Options options;
        options.argv = {program.string(), mode, dir};
        options.capture_output = true;
        options.capture_error = true;
        // Each child gets a 20-second limit, so a handler that hangs fails the test instead of
        // stalling it.
        options.timeout = std::chrono::seconds(20);
        // A copied program finds the platform libraries in the build's bin folder.
        options.environment = {{"LD_LIBRARY_PATH", fs::path(MVR_CRASH_CHILD).parent_path()},
                               {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"},
                               {"UBSAN_OPTIONS", "handle_segv=0"}};
        return mvr::process::Run(options);
    }

    // A report must be readable and writable by its owner only: permission bits exactly 0600.
    static void ExpectPrivate(const fs::path& report) {
        struct stat st {};
        ASSERT_EQ(stat(report.c_str(), &st), 0) << report;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
};

struct SignalCase {
    const char* mode;
    int signal;
    const char* cause;
};

// The handlers must let the original signal end the process after writing the report. The uncaught
// exception ends by SIGABRT. Each case writes into its own directory, so reports cannot mix.
TEST_F(CrashTest, FatalSignalsLeaveAReportAndStillEndTheProcess) {
    const SignalCase cases[] = {
        {"segv", SIGSEGV, "cause: signal 11 (SIGSEGV), code 1, address 0x0000000000000010"},
        {"abort", SIGABRT, "cause: signal 6 (SIGABRT)"},
        {"fpe", SIGFPE, "cause: signal 8 (SIGFPE)"},
        {"terminate", SIGABRT, "cause: uncaught exception"},
    };
    for (const auto& c : cases) {
        const fs::path dir = dir_ / c.mode;
        fs::create_directory(dir);
        const Result result = RunChild(MVR_CRASH_CHILD, c.mode, dir.string());
        ASSERT_EQ(result.outcome, Result::Outcome::Signalled) << c.mode << ": " << result.error;
        EXPECT_EQ(result.term_signal, c.signal) << c.mode;
        const fs::path report = dir / "crash_child.dmp";
        // The child prints the report path before crashing, so its standard output must be exactly
        // that path plus a newline.
        EXPECT_EQ(result.output, report.string() + "\n");
        const std::string text = ReadAll(report);
        EXPECT_NE(text.find(c.cause), std::string::npos) << c.mode << ":\n" << text;
        EXPECT_NE(text.find("\nthread: "), std::string::npos) << text;
        EXPECT_NE(text.find("\ntime: 20"), std::string::npos) << text;
        EXPECT_NE(text.find("\nstack:\n"), std::string::npos) << text;
        EXPECT_NE(text.find("end of report\n"), std::string::npos) << text;
        ExpectPrivate(report);
    }
}

// The stack must name both the child's own frame and the crash library.
TEST_F(CrashTest, StackNamesTheFaultingCode) {
    const Result result = RunChild(MVR_CRASH_CHILD, "segv", dir_.string());
    ASSERT_EQ(result.outcome, Result::Outcome::Signalled);
    const std::string text = ReadAll(dir_ / "crash_child.dmp");
    EXPECT_NE(text.find("crash_child("), std::string::npos) << text;
    EXPECT_NE(text.find("libmvr_crash.so"), std::string::npos) << text;
}

TEST_F(CrashTest, UncaughtExceptionTextIsKept) {
    RunChild(MVR_CRASH_CHILD, "terminate", dir_.string());
    const std::string text = ReadAll(dir_ / "crash_child.dmp");
    EXPECT_NE(text.find("boom in the run loop"), std::string::npos) << text;
}

// With "-" the report goes beside the executable, as its name plus .dmp. A copy under a new name
// checks that the name comes from the running program. The existing file is longer and group- and
// world-readable, so it must be fully replaced and reset to 0600.
TEST_F(CrashTest, ReportGoesBesideTheExecutableByDefault) {
    const fs::path copy = dir_ / "KOV_Service";
    fs::copy_file(MVR_CRASH_CHILD, copy);
    const fs::path old_report = dir_ / "KOV_Service.dmp";
    {
        std::ofstream stale(old_report);
        stale << "an older, longer report that must be replaced entirely";
    }
    fs::permissions(old_report, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
    const Result result = RunChild(copy, "segv", "-");
    ASSERT_EQ(result.outcome, Result::Outcome::Signalled) << result.error;
    const std::string text = ReadAll(old_report);
    EXPECT_TRUE(text.starts_with("Crash report\nexecutable: " + copy.string() + "\n")) << text;
    EXPECT_EQ(text.find("older"), std::string::npos);
    ExpectPrivate(old_report);
}

// WriteReport called from ordinary code returns normally and can be called again. Afterwards the
// file holds the second call's cause.
TEST_F(CrashTest, ReportFromOrdinaryCodeLetsTheProgramGoOn) {
    const Result result = RunChild(MVR_CRASH_CHILD, "report", dir_.string());
    ASSERT_EQ(result.outcome, Result::Outcome::Exited);
    EXPECT_EQ(result.exit_code, 0);
    const std::string text = ReadAll(dir_ / "crash_child.dmp");
    EXPECT_NE(text.find("cause: caught again"), std::string::npos) << text;
}

} // namespace
