/*
 * Checks that processes sharing one trace log write only whole lines. Two copies of the writer
 * program run at the same time, and a parent and its forked child write through one open
 * MemoryMapFileStream. Each test waits for every writer to end, then parses each line of the ring
 * and checks the per-writer order and the line counts.
 */
#include "line_check.h"
#include "platform/process/process.h"
#include "quillion/log/memory_map_file_stream.h"
#include "temp_dir.h"
#include "trace_log_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <utility>

namespace quillion {
namespace {

constexpr int kThreads = 4;
constexpr int kLines = 1500;
constexpr const char* kFileSize = "4194304";

// One writer process, run to its end (bounded by the runner's time-out).
mvr::process::Result RunWriter(const std::string& path, int tag) {
    mvr::process::Options options;
    // The arguments follow the writer's usage: path, file size, tag, threads, lines per thread.
    options.argv = {
        TRACE_LOG_WRITER,      path, kFileSize, std::to_string(tag), std::to_string(kThreads),
        std::to_string(kLines)};
    return mvr::process::Run(options);
}

TEST(TwoProcesses, ShareOneTraceLogWithEveryLineWhole) {
    test::TempDir dir;
    const auto path = dir.File("shared.log");
    // The first writer creates the file; both then write at the same time.
    mvr::process::Result results[2];
    {
        // Both jthreads join at the end of the block, so both processes have ended before results
        // is read.
        std::jthread first([&] { results[0] = RunWriter(path, 1); });
        std::jthread second([&] { results[1] = RunWriter(path, 2); });
    }
    for (const auto& result : results)
        ASSERT_TRUE(result.ok()) << result.exit_code << " " << result.term_signal;
    const auto lines = test::SplitLines(test::RingText(path));
    // 2 processes times 4 threads times 1500 lines gives 12000 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kLines));
    std::map<std::pair<int, int>, int> next;
    for (const auto& line : lines) {
        const auto body = test::LineText(line, "<TRACE>  :");
        ASSERT_TRUE(body) << line;
        int process = -1, thread = -1, index = -1;
        char tail[64] = {};
        ASSERT_EQ(std::sscanf(body->c_str(), "P%d T%d L%d %63s", &process, &thread, &index, tail),
                  4)
            << line;
        EXPECT_STREQ(tail, "payload-payload-payload");
        // Keyed by process and thread, so each writer thread's indices must run 0, 1, 2 and so on.
        EXPECT_EQ(index, next[std::make_pair(process, thread)]++) << line;
    }
    // Eight keys show that all four threads of both processes wrote.
    EXPECT_EQ(next.size(), static_cast<std::size_t>(2 * kThreads));
}

// A child forked from a writer shares the parent's open file; its lines must still be
// serialised with the parent's.
TEST(TwoProcesses, ForkedChildAndParentWriteWholeLines) {
    test::TempDir dir;
    const auto path = dir.File("forked.log");
    testing::SetTraceLogFileSize(std::stoull(kFileSize));
    MemoryMapFileStream stream;
    stream.open(path, true);
    constexpr int kEach = 300;
    auto writeLines = [&stream](char16_t mark) {
        const std::u16string line = std::u16string(4000, mark) + u"\r\n";
        for (int i = 0; i < kEach; ++i)
            stream.write(line.c_str(), INT_MAX);
    };
    // The stream is opened before the fork, so the child inherits it already open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running atexit handlers or static destructors that belong to
    // the parent's test run.
    if (child == 0) {
        writeLines(u'c');
        ::_exit(0);
    }
    writeLines(u'p');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testing::SetTraceLogFileSize(0);

    std::map<char, int> counts;
    for (const auto& line : test::SplitLines(test::RingText(path))) {
        ASSERT_EQ(line.size(), 4000u);
        // A line made of one repeated character shows that no 'c' and 'p' bytes were mixed within
        // it.
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "lines mixed";
        ++counts[line[0]];
    }
    EXPECT_EQ(counts['c'], kEach);
    EXPECT_EQ(counts['p'], kEach);
}

} // namespace
} // namespace quillion
