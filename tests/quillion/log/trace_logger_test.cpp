/*
 * Tests the memory-mapped logger by writing through it, letting it go out of scope, and then
 * reading the file back with the shared helpers, which parse it as another process would. The
 * MappedLogger fixture sets a 4 MiB trace log size before each test and sets it back to 0 after,
 * and each test writes to a file in its own temporary directory. DebugLogger is checked through
 * captured stderr, and NullLogger only through its stored level.
 */
#include "quillion/log/trace_logger.h"

#include "line_check.h"
#include "temp_dir.h"
#include "trace_log_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

namespace quillion {
namespace {

using test::LineText;
using test::SplitLines;

class MappedLogger : public ::testing::Test {
protected:
    void SetUp() override { testing::SetTraceLogFileSize(4 * 1024 * 1024); }
    void TearDown() override { testing::SetTraceLogFileSize(0); }

    // The tests end the logger's scope before calling this, so that the header's first save point
    // covers every line they wrote.
    std::vector<std::string> Lines() const { return SplitLines(test::RingText(path_)); }

    test::TempDir dir_;
    // Members are initialised in declaration order, so dir_ exists before File is called here.
    std::string path_ = dir_.File("trace.log");
};

// Writes one line per level, from lowest to highest, each through a different conversion, so the
// level cases also check formatting; 4u printed with %x gives "4".
void WriteEveryLevel(WideLogger& logger) {
    logger.debug(u"d%d", 1);
    logger.trace(u"t%s", u"2");
    logger.warning(u"w%S", "3");
    logger.error(u"e%x", 4u);
    logger.fatal(u"f%lu", 5u);
}

struct LevelCase {
    std::uint32_t minimum;
    std::vector<std::string> expected; // label + text of each line
};

// Names the case in test output.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "minimum " << c.minimum;
}

class MinimumLevel : public MappedLogger, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(MinimumLevel, LetsThroughOnlyLevelsAtOrAboveIt) {
    {
        MemoryMapLogger logger(path_);
        logger.SetSeverityLevel(GetParam().minimum);
        WriteEveryLevel(logger);
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& want = GetParam().expected[i];
        EXPECT_EQ(LineText(lines[i], want.substr(0, 10)), want.substr(10)) << lines[i];
        // The label must start at column 11, whatever the level.
        EXPECT_EQ(lines[i].find('<'), 11u) << lines[i];
    }
}

// As the cases expect, debug is 1, trace 2, warning 3, error 4 and fatal 5; for example, minimum 4
// keeps only e4 and f5. Minimum 0 behaves like 1, and 6 or more drops every line.
INSTANTIATE_TEST_SUITE_P(
    Levels, MinimumLevel,
    ::testing::Values(
        LevelCase{0,
                  {"<DEBUG>  :d1", "<TRACE>  :t2", "<WARNING>:w3", "<ERROR>  :e4", "<FATAL>  :f5"}},
        LevelCase{1,
                  {"<DEBUG>  :d1", "<TRACE>  :t2", "<WARNING>:w3", "<ERROR>  :e4", "<FATAL>  :f5"}},
        LevelCase{2, {"<TRACE>  :t2", "<WARNING>:w3", "<ERROR>  :e4", "<FATAL>  :f5"}},
        LevelCase{4, {"<ERROR>  :e4", "<FATAL>  :f5"}}, LevelCase{5, {"<FATAL>  :f5"}},
        LevelCase{6, {}}, LevelCase{0xFFFFFFFF, {}}));

TEST_F(MappedLogger, DefaultMinimumIsDebug) {
    MemoryMapLogger logger(path_);
    EXPECT_EQ(logger.SeverityLevel(), 1u);
}

TEST_F(MappedLogger, LineIsHeadTextAndCrLf) {
    {
        MemoryMapLogger logger(path_);
        logger.trace(u"abc");
    }
    const std::string text = test::RingText(path_);
    // A single trace line is 53 bytes: a 46-byte head ending in the label, then "= abc" and CR LF
    // (46 + 7 = 53).
    ASSERT_EQ(text.size(), 53u);
    EXPECT_EQ(text.substr(46), "= abc\r\n");
    EXPECT_EQ(text.substr(0, text.find(' ')), std::to_string(CurrentThreadId()));
    // Cutting at 51 drops the CR LF, leaving just the head and text for LineText to split.
    EXPECT_EQ(LineText(text.substr(0, 51), "<TRACE>  :"), "abc");
}

TEST_F(MappedLogger, EmptyMessageWritesNothing) {
    {
        MemoryMapLogger logger(path_);
        logger.trace(u"");
        logger.error(u"%s", u"");
        // The %s argument begins with a NUL, so its text is cut there and counts as empty as well.
        logger.trace(u"%s", std::u16string(u"\0tail", 5));
    }
    EXPECT_EQ(test::ReadHeader(path_).savePoints[0].offset, 88);
}

TEST_F(MappedLogger, LongLinesAreWrittenWhole) {
    const std::u16string big(5000, u'x');
    {
        MemoryMapLogger logger(path_);
        // The brackets show that neither end of the 5000-character argument was cut or split
        // across lines.
        logger.trace(u"[%s]", big.c_str());
    }
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LineText(lines[0], "<TRACE>  :"), "[" + std::string(5000, 'x') + "]");
}

TEST_F(MappedLogger, ThreadsWriteOnlyWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    {
        MemoryMapLogger logger(path_);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i)
                    logger.trace(u"T%d L%d %s", t, i, u"payload-payload-payload-payload");
            });
        for (auto& thread : threads)
            thread.join();
    }
    const auto lines = Lines();
    // 8 threads times 1000 lines gives 8000 lines, with none lost or doubled.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& line : lines) {
        const auto body = LineText(line, "<TRACE>  :");
        ASSERT_TRUE(body) << line;
        int thread = -1, index = -1;
        char tail[64] = {};
        ASSERT_EQ(std::sscanf(body->c_str(), "T%d L%d %63s", &thread, &index, tail), 3) << line;
        EXPECT_STREQ(tail, "payload-payload-payload-payload");
        // The map's default of 0 means each thread's indices must appear as 0, 1, 2 and so on in
        // file order, so a line that was torn or reordered fails here.
        EXPECT_EQ(index, next[thread]++) << line;
    }
}

TEST(DebugLogger, WritesTheLineToTheDebuggerOutput) {
    ::setenv("MVR_DEBUG_OUTPUT", "1", 1);
    DebugLogger logger;
    ::testing::internal::CaptureStderr();
    logger.warning(u"seen %d", 7);
    // The empty message must add nothing, so exactly one line is captured.
    logger.debug(u"");
    const std::string out = ::testing::internal::GetCapturedStderr();
    ::unsetenv("MVR_DEBUG_OUTPUT");
    const auto lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_EQ(LineText(lines[0], "<WARNING>:"), "seen 7") << out;
}

TEST(NullLogger, WritesNothing) {
    NullLogger logger;
    logger.fatal(u"nothing %d", 1);
    // The level is still stored even though nothing is written.
    logger.SetSeverityLevel(0);
    EXPECT_EQ(logger.SeverityLevel(), 0u);
}

} // namespace
} // namespace quillion
