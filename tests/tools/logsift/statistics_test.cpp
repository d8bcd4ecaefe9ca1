// Per-window statistics: golden lines of a log written by the store's writer (time zone
// pinned, across the change to summer time), and the matching rules in-process.
#include "quillion/store/data_log.h"
#include "tests/tools/logsift/logsift_run.h"
#include "tools/logsift/statistics.h"

#include <gtest/gtest.h>

#include "platform/time/filetime.h"

#include <cstdlib>
#include <ctime>

namespace {

using logsift_test::kMs;
using logsift_test::RunLogsift;
using logsift_test::Utc;
using mvr4::server::version_2_0::Message;

// An exchange text of `code` with the request number at 16 and `mark` at `mark_at`.
std::string Text(const std::string& code, const std::string& key, std::size_t mark_at = 0,
                 char mark = ' ') {
    // Two characters of code plus fourteen blanks put the key at index 16; for example Text("MB",
    // "000123") is "MB", fourteen blanks, then "000123" at 16 to 21.
    std::string text = code + std::string(14, ' ') + key;
    // A mark_at of zero means no mark, so a mark can never be placed at index 0.
    if (mark_at != 0) {
        // Pads with blanks up to the mark, or cuts off the text past it. Text("TB", "000123", 222,
        // 'C') is 223 characters long, with the 'C' as its last one.
        text.resize(mark_at + 1, ' ');
        text[mark_at] = mark;
    }
    return text;
}

TEST(StatisticsJob, LinesMatchTheirGoldenFile) {
    logsift_test::TempDir dir;
    const auto log_path = dir.File("MVR__20240331.log");
    {
        // The log lives only in this block, so the writer is closed before logsift reads the file.
        mvr4::server::DataLog log(log_path, 16384);
        const auto t0 = Utc(2024, 3, 31, 0, 59, 58, 500); // 01:59:58.500 CET
        auto put = [&](const std::string& text, std::uint64_t at) {
            // Both time arguments of the message get the same stamp.
            log.Put(Message('A', 0, text, 1, at, at));
        };
        // t0 is 00:59:58.500 UTC, so these first records fall just before the change to summer
        // time.
        put(Text("MB", "000123"), t0);
        put(Text("TB", "000123", 222, 'C'), t0 + 150 * kMs);
        put(Text("MB", "000124"), t0 + 200 * kMs);
        // RequestKey reads this as 124. The second insert under that number is the one the test
        // expects logsift to report as "Cannot insert message 124".
        put(Text("MB", "000124"), t0 + 300 * kMs); // the same number again
        log.Put(Message{});                        // a filler: not counted
        put(Text("CA", "XETR"), t0 + 400 * kMs);
        put(Text("TB", "000125", 222, 'X'), t0 + 450 * kMs); // no origin mark: not matched
        // t0 + 2100 ms is 01:00:00.600 UTC, 2.1 s after the first record.
        put(Text("TR", "000124"), t0 + 2100 * kMs);          // after the clocks went forward
        put(Text("TR", "999999"), t0 + 2200 * kMs);          // no such request
        // A stamp of zero lies outside the log's day, which is where the expected "has a time
        // outside the day of the log" error comes from.
        put(Text("MB", "000126"), 0);                        // a time of zero
        put(Text("MB", "000127"), t0 + 3000 * kMs);
    }
    const auto out = dir.File("stats.txt");
    // Only the flags decide what logsift does; the output goes to a file so it can be compared
    // whole with the golden text.
    const auto result = RunLogsift(
        {"-i", log_path, "-st", "-tm", "1", "-fid", "AB12", "-ip", "192.168.1.20", "-o", out});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    logsift_test::ExpectGolden(logsift_test::ReadAll(out), "statistics.golden");
    // These diagnostics go to the error stream, while the golden comparison covers only the output
    // file.
    EXPECT_NE(result.error.find("Statistics::NewLoggedRecord(Cannot insert message 124)"),
              std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find("has a time outside the day of the log"), std::string::npos);
    // Unlike the two diagnostics above, this text is expected on standard output.
    EXPECT_NE(result.output.find("Invalid state. Message cannot be found"), std::string::npos)
        << result.output;
}

TEST(StatisticsJob, AnEmptyLogGivesOneLineAtSecondZero) {
    logsift_test::TempDir dir;
    const auto log_path = dir.File("empty.log");
    // One hundred zero bytes hold no record, yet the job still succeeds and prints one line for
    // window zero.
    logsift_test::WriteAll(log_path, std::string(100, '\0'));
    const auto result =
        RunLogsift({"-i", log_path, "-st", "-tm", "5", "-fid", "F", "-ip", "10.0.0.1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    // The -1 sits where a single 200 ms match puts 200 in the rule test below, so an empty window
    // shows -1 there rather than 0.
    EXPECT_EQ(result.output,
              "F\t10.0.0.1\t19700101\t0100\t00000\tC\t0\t0\t0\t0\t-1\t0\t0\t0\t0\t0\t"
              "0\t0\t0\n");
}

class StatisticsRules : public ::testing::Test {
protected:
    // The window times are shown in local time, so TZ is pinned. tzset makes the C library read
    // the new TZ before any conversion.
    void SetUp() override {
        ::setenv("TZ", logsift_test::kZone, 1);
        ::tzset();
    }
    // Milliseconds from day zero. Ms(10, 23, 59, 59, 900) is 864,000,000 + 86,399,900 =
    // 950,399,900, and Ms(11, 0, 0, 0, 100) is 950,400,100.
    static std::int64_t Ms(int day, int hour, int minute, int second, int ms) {
        return ((((std::int64_t{day} * 24 + hour) * 60 + minute) * 60 + second) * 1000) + ms;
    }
    logsift::Statistics stats_{"AB", "10.1.1.1"};
};

TEST_F(StatisticsRules, AReplyAfterMidnightHasItsTrueLatency) {
    // The second argument is the record kind: 1 carries the request here and 8 the reply.
    ASSERT_TRUE(stats_.NewLoggedRecord(Ms(10, 23, 59, 59, 900), 1, Text("MB", "000001")));
    // The reply is stamped 950,400,100 against the request's 950,399,900, across midnight. The
    // latency is 200 ms rather than a negative or near-full-day value.
    ASSERT_TRUE(stats_.NewLoggedRecord(Ms(11, 0, 0, 0, 100), 8, Text("TB", "000001", 222, 'C')));
    const auto line = stats_.Line(0);
    // one request, one reply, one match of 200 ms in the 101-200 bucket
    EXPECT_NE(line.find("\tC\t0\t1\t1\t1\t200\t200\t200\t0\t0\t1\t0\t0\t0\n"), std::string::npos)
        << line;
}

TEST_F(StatisticsRules, KindsThatNoStoredMessageHasAreRefused) {
    // Kinds 5 and 99 are refused and leave nothing counted.
    EXPECT_FALSE(stats_.NewLoggedRecord(0, 5, "XX"));
    EXPECT_FALSE(stats_.NewLoggedRecord(0, 99, "XX"));
    // Kind 41 is accepted, yet the line below shows that it adds no request, reply or match.
    EXPECT_TRUE(stats_.NewLoggedRecord(0, 41, "RI0001"));
    const auto line = stats_.Line(0);
    EXPECT_NE(line.find("\tC\t0\t0\t0\t0\t-1\t0\t0\t"), std::string::npos) << line;
}

TEST(RequestKey, ReadsTheSixCharactersAfterTheHeader) {
    EXPECT_EQ(logsift::RequestKey(Text("MB", "000123")), 123u);
    // Leading blanks are skipped and reading stops at the first non-digit, so "  42xx" gives 42.
    EXPECT_EQ(logsift::RequestKey(Text("MB", "  42xx")), 42u);
    // Text shorter than the 16-character header gives 0.
    EXPECT_EQ(logsift::RequestKey("MB short"), 0u);
    // Fewer than six characters after the header are still read: a lone "7" gives 7.
    EXPECT_EQ(logsift::RequestKey(std::string(16, ' ') + "7"), 7u);
}

} // namespace
