#include "line_check.h"
#include "temp_dir.h"
#include "trace_log_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <utility>

extern char** environ;

namespace quillion {
namespace {

constexpr int kThreads = 4;
constexpr int kLines = 1500;
constexpr const char* kFileSize = "4194304";

pid_t Spawn(const std::string& path, int tag) {
    std::vector<std::string> args = {
        TRACE_LOG_WRITER,      path, kFileSize, std::to_string(tag), std::to_string(kThreads),
        std::to_string(kLines)};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, TRACE_LOG_WRITER, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

TEST(TwoProcesses, ShareOneTraceLogWithEveryLineWhole) {
    test::TempDir dir;
    const auto path = dir.File("shared.log");
    // The first writer creates the file; both then write at the same time.
    const pid_t first = Spawn(path, 1);
    const pid_t second = Spawn(path, 2);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    for (const pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const auto lines = test::SplitLines(test::RingText(path));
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
        EXPECT_EQ(index, next[std::make_pair(process, thread)]++) << line;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(2 * kThreads));
}

} // namespace
} // namespace quillion
