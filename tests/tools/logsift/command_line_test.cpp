// The command line: each row runs the real program and checks its exit code and texts, and
// reads the same arguments in-process to check which job they choose.
#include "quillion/store/data_log.h"
#include "tests/tools/logsift/logsift_run.h"
#include "tools/logsift/options.h"

#include <gtest/gtest.h>

namespace {

using logsift::Job;
using logsift_test::RunLogsift;

// Each row is run twice: as a real logsift process, whose exit code and texts are checked, and
// through ReadCommandLine in-process, whose job is compared only when that call does not refuse
// the arguments.
struct Row {
    std::vector<std::string> args; // "@log" is a small data log, "@out" an output file
    int exit_code;
    std::vector<std::string> error_texts; // each must appear on the standard error stream
    Job job;
    // The empty default always passes, because finding an empty string succeeds in any output;
    // only rows that set it really check the standard output.
    const char* output_text = ""; // must appear on the standard output stream
};

// Rows that end in usage look for this prefix, the start of UsageText, as the last test shows.
const std::string kUsage = "Usage: ";

// A row with exit code 1 may still name a job other than none; that job is compared only when
// ReadCommandLine does not refuse, so such a row checks what the in-process reading chooses even
// though the run fails.
const Row kRows[] = {
    {{}, 0, {}, Job::none},
    {{"-o", "@out"}, 0, {}, Job::none},
    {{"-i", "@log", "-v", "4"}, 1, {"Version number is out of range.\n", kUsage}, Job::none},
    {{"-i", "@log", "-v", "abc"}, 1, {"Version number is out of range.\n", kUsage}, Job::none},
    {{"-i", "@log", "-lt", "-fl"}, 1, {"LogsiftFile(Cannote set more than one"}, Job::none},
    {{"-i", "@log", "-tx", "-st"}, 1, {"LogsiftFile(-tx must not accompanied"}, Job::none},
    {{"-i", "@log", "-io"}, 1, {"LogsiftFile(-io can appear only with -tx)"}, Job::none},
    {{"-i", "@log", "-tr", "-o", "@out"}, 1, {"LogsiftFile(Truncate option <-tr>"}, Job::none},
    {{"-i", "@log", "-st", "-fid", "1234", "-ip", "10.0.0.1"}, 1, {kUsage}, Job::none},
    {{"-i", "@log", "-st", "-fid", "ABCDE", "-ip", "10.0.0.1", "-tm", "1"},
     1,
     {"firm id must be 1 to 4 letters or digits"},
     Job::none},
    {{"-i", "@log", "-st", "-fid", "A1", "-ip", "10.0.0", "-tm", "1"},
     1,
     {"IP address must be a dotted quad"},
     Job::none},
    {{"-i", "@log", "-st", "-fid", "A1", "-ip", "10.0.0.256", "-tm", "1"},
     1,
     {"IP address must be a dotted quad"},
     Job::none},
    {{"-a", "-i", "@log"}, 1, {"-a option cannot combined", kUsage}, Job::none},
    {{"-i", "@log", "-ifoo", "-tq"}, 0, {}, Job::data_log_dump, "Average Latency in MB's: 0"},
    {{"-i", "@log", "-o", "@log"}, 1, {"The output file is the input file"}, Job::data_log_dump},
    {{"-i"}, 1, {kUsage}, Job::none},
    {{"-"}, 1, {kUsage}, Job::none},
    {{"-b"}, 1, {kUsage}, Job::none},
    {{"-z"}, 1, {kUsage}, Job::none},
    {{"-dx"}, 1, {kUsage}, Job::none},
    {{"-lx"}, 1, {kUsage}, Job::none},
    {{"-p"}, 1, {kUsage}, Job::none},
    {{"-s"}, 1, {kUsage}, Job::none},
    {{"-fx"}, 1, {kUsage}, Job::none},
    {{"stray", "-wx", "-ox"}, 0, {}, Job::none},
    {{"-i", "@missing"}, 1, {"DumpMvrLogFile(Cannot open the input file"}, Job::data_log_dump},
    {{"-i", "@missing", "-of"},
     1,
     {"DumpMvrLogFile(Cannot open the input file"},
     Job::data_log_dump},
};

class CommandLineTest : public ::testing::Test {
protected:
    // The DataLog is a temporary, built and destroyed within this statement, so each test starts
    // with a data log file under "@log" and no writer holding it.
    void SetUp() override { mvr4::server::DataLog log(dir_.File("log"), 4096); }
    // Swaps the placeholders for paths in this test's directory; any other argument passes through
    // unchanged, so "-" or "stray" reach the program as written.
    std::vector<std::string> Resolve(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        for (const auto& a : args) {
            out.push_back(a == "@log"       ? dir_.File("log")
                          : a == "@out"     ? dir_.File("out")
                          : a == "@missing" ? dir_.File("missing")
                                            : a);
        }
        return out;
    }
    logsift_test::TempDir dir_;
};

TEST_F(CommandLineTest, EachRowExitsAndChoosesAsExpected) {
    for (const auto& row : kRows) {
        const auto args = Resolve(row.args);
        // The trace shows the unresolved arguments, so it reads the same whatever the temporary
        // directory is called.
        std::string shown;
        for (const auto& a : row.args) {
            shown += a + " ";
        }
        SCOPED_TRACE("logsift " + shown);
        const auto result = RunLogsift(args);
        // An ASSERT inside the loop ends the whole test at the first row whose process did not
        // simply exit, and later rows are then not run.
        ASSERT_EQ(result.outcome, mvr::process::Result::Outcome::Exited);
        EXPECT_EQ(result.exit_code, row.exit_code) << result.error;
        for (const auto& text : row.error_texts) {
            EXPECT_NE(result.error.find(text), std::string::npos) << result.error;
        }
        EXPECT_NE(result.output.find(row.output_text), std::string::npos) << result.output;

        // ReadCommandLine is given the program name first, as main would receive it, then the same
        // resolved paths the process got.
        std::vector<std::string> argv{"logsift"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto command = logsift::ReadCommandLine(argv);
        if (!command.refused) {
            EXPECT_EQ(command.job, row.job);
        }
    }
    // Checked after all rows, the two "@missing" dumps included, so that reading a missing input
    // never created it.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("missing"))) << "a dump created its input";
}

TEST(CommandLine, ValuesOutOfRangeAreReplacedWithAMessage) {
    // A save point of 12 is outside [0,9]: the command is not refused, the job stays trace_dump,
    // save_point falls back to 1 and exactly one message says why.
    auto command = logsift::ReadCommandLine({"logsift", "-i", "x", "-lsp", "12", "-lt"});
    EXPECT_FALSE(command.refused);
    EXPECT_EQ(command.job, Job::trace_dump);
    EXPECT_EQ(command.settings.save_point, 1);
    ASSERT_EQ(command.messages.size(), 1u);
    EXPECT_EQ(command.messages[0], "LogsiftFile(Log Save Point must be in range [0,9])\n");

    // A window of 0 seconds is likewise replaced, by 60, with one message; refused is not checked
    // for this second command.
    command = logsift::ReadCommandLine(
        {"logsift", "-i", "x", "-st", "-fid", "1234", "-ip", "10.0.0.1", "-tm", "0"});
    EXPECT_EQ(command.job, Job::statistics);
    EXPECT_EQ(command.settings.window_seconds, 60);
    ASSERT_EQ(command.messages.size(), 1u);
    EXPECT_NE(command.messages[0].find("Minimum timeout for statistics is 1 second"),
              std::string::npos);
}

TEST(CommandLine, SequenceJobsIgnoreStatisticsAndAMissingFileName) {
    // With -a the sequence jobs win over -st, and -f without a file name still leaves the registry
    // job.
    EXPECT_EQ(logsift::ReadCommandLine({"logsift", "-a", "-st"}).job, Job::sequence_registry);
    EXPECT_EQ(logsift::ReadCommandLine({"logsift", "-a", "-f"}).job, Job::sequence_registry);
    // -f with a name chooses the single-file job and keeps both the name and the -d directory.
    const auto single = logsift::ReadCommandLine({"logsift", "-a", "-f", "S1.log", "-d", "/x"});
    EXPECT_EQ(single.job, Job::sequence_single);
    EXPECT_EQ(*single.settings.single_file, "S1.log");
    EXPECT_EQ(single.settings.directory, "/x");
}

TEST(CommandLine, UsageTextSaysWhatIdDoes) {
    const auto usage = logsift::UsageText("logsift");
    EXPECT_NE(usage.find("Usage: logsift <options>"), std::string::npos);
    EXPECT_NE(usage.find("Current version is 3."), std::string::npos);
    // These fragments keep the usage text's column spacing, so a change to its alignment fails the
    // test.
    EXPECT_NE(usage.find("-id                          option in order to ignore the internal"),
              std::string::npos);
    EXPECT_NE(usage.find("different files.                                            if [-f"),
              std::string::npos);
}

} // namespace
