// A process that holds the trace log's lock and is stopped keeps it: another writer
// drops its line rather than write over the holder's, and the holder's line ends where
// it began. A holder that is killed gives the lock up at once. The holder is a separate
// program, or a child forked from a process that has the file open (which must hold the
// lock under its own id, and whose own child must not keep it looking alive).
#include "quillion/log/memory_map_file_stream.h"

#include "temp_dir.h"
#include "trace_log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <ostream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillion {
namespace {

using tracelog::kHeaderSize;

constexpr std::uint64_t kFileSize = 16 << 20;
constexpr std::uint64_t kRingSize = kFileSize - kHeaderSize;
constexpr std::size_t kLineLength = 1 << 20; // without CR LF
constexpr int kLines = 100;
constexpr std::u16string_view kProbe = u"probe line\r\n";

enum class HolderKind {
    program,             // the bulk writer, a program of its own
    forkedChild,         // a child forked from the test process, writing through its stream
    forkedLeavingAChild, // the same, having forked an idle child of its own first
};

void PrintTo(HolderKind kind, std::ostream* os) {
    constexpr const char* kNames[] = {"program", "forked child", "forked child with a child"};
    *os << kNames[static_cast<int>(kind)];
}

pid_t SpawnBulkWriter(const std::string& path) {
    std::vector<std::string> args = {TRACE_LOG_BULK_WRITER, path, std::to_string(kFileSize),
                                     std::to_string(kLineLength), std::to_string(kLines)};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, TRACE_LOG_BULK_WRITER, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// In a forked child: the bulk writer's lines through the parent's open stream. With
// `idleChild`, after the first line forks a child that does nothing for a while and
// sends its id through `pipeOut`.
[[noreturn]] void WriteInChild(MemoryMapFileStream& stream, bool idleChild, int pipeOut) {
    const std::u16string line = std::u16string(kLineLength, u'w') + u"\r\n";
    stream.write(line.c_str(), INT_MAX);
    pid_t idle = 0;
    if (idleChild) {
        idle = ::fork();
        if (idle == 0) {
            ::close(pipeOut);
            for (int i = 0; i < 1200; ++i) // killed long before, by the test
                ::usleep(100000);
            ::_exit(0);
        }
    }
    const bool sent = ::write(pipeOut, &idle, sizeof idle) == sizeof idle;
    ::close(pipeOut);
    for (int i = 1; i < kLines; ++i)
        stream.write(line.c_str(), INT_MAX);
    ::_exit(sent && idle >= 0 ? 0 : 3);
}

// A holder process, killed and reaped at the end whatever state it is in.
class Holder {
public:
    explicit Holder(pid_t pid) : pid_(pid) {}
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Stops the writer at a moment when it holds the file's lock.
    bool stopWhileHolding(const std::string& path) {
        const auto holding = [&] {
            return test::ReadHeader(path).lockWord == static_cast<std::uint32_t>(pid_);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!holding()) {
                std::this_thread::yield();
                continue;
            }
            ::kill(pid_, SIGSTOP);
            int status = 0;
            if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
                pid_ = -1; // ended before it could be caught
                return false;
            }
            if (holding())
                return true;
            ::kill(pid_, SIGCONT);
        }
        return false;
    }

    // Lets it go on and waits (boundedly) for it to end; its exit status.
    int resumeAndWait() {
        ::kill(pid_, SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// `count` bytes of the ring from file offset `offset`, across its end.
std::string RingBytes(const std::string& path, std::uint64_t offset, std::size_t count) {
    const std::uint64_t first = std::min<std::uint64_t>(count, kFileSize - offset);
    std::string bytes = test::ReadBytes(path, offset, first);
    if (first < count)
        bytes += test::ReadBytes(path, kHeaderSize, count - first);
    return bytes;
}

std::uint64_t Advance(std::uint64_t offset, std::uint64_t bytes) {
    return kHeaderSize + (offset - kHeaderSize + bytes) % kRingSize;
}

class StalledHolder : public ::testing::TestWithParam<HolderKind> {
protected:
    void SetUp() override {
        testing::SetTraceLogFileSize(kFileSize);
        writer_.open(path_, true);
        holder_.emplace(GetParam() == HolderKind::program ? SpawnBulkWriter(path_) : forkWriter());
        ASSERT_TRUE(holder_->started());
        if (GetParam() == HolderKind::forkedLeavingAChild) {
            ASSERT_GT(idleChild_, 0);
        }
        ASSERT_TRUE(holder_->stopWhileHolding(path_)) << "the writer was never caught holding";
        stoppedAt_ = test::ReadHeader(path_);
    }
    void TearDown() override {
        holder_.reset();
        if (idleChild_ > 0)
            ::kill(idleChild_, SIGKILL); // not our child: its new parent reaps it
        testing::SetTraceLogFileSize(0);
    }

    pid_t forkWriter() {
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            WriteInChild(writer_, GetParam() == HolderKind::forkedLeavingAChild, fds[1]);
        }
        ::close(fds[1]);
        if (pid > 0 && ::read(fds[0], &idleChild_, sizeof idleChild_) != sizeof idleChild_)
            idleChild_ = -1;
        ::close(fds[0]);
        return pid;
    }

    void writeProbe() { writer_.write(kProbe.data(), static_cast<int>(kProbe.size())); }

    test::TempDir dir_;
    std::string path_ = dir_.File("trace.log");
    MemoryMapFileStream writer_;
    std::optional<Holder> holder_;
    pid_t idleChild_ = 0;
    tracelog::FileHeader stoppedAt_{};
};

// What was written from file offset `from` up to save point 0.
std::string TextSince(const std::string& path, std::uint64_t from) {
    const std::uint64_t end = test::ReadHeader(path).savePoints[0].offset;
    return RingBytes(path, from, static_cast<std::size_t>((end + kRingSize - from) % kRingSize));
}

// The line that tells of `count` lines dropped, with the times of the first and the last.
::testing::AssertionResult IsDropNotice(const std::string& line, int count) {
    const std::regex notice(R"(\d+ +<WARNING>:\[[0-9/ :.]{23}\]= Trace log: )" +
                            std::to_string(count) +
                            R"( lines were dropped from \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} )"
                            R"(to \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} while another writer )"
                            R"(held the file\r\n)");
    if (std::regex_match(line, notice))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not a notice of " << count << " lines: " << line;
}

TEST_P(StalledHolder, IsNeitherOvertakenNorOverwrittenAndFinishesItsLine) {
    writeProbe(); // waits for the holder within a bound, then drops the line
    {
        MemoryMapFileStream another;
        another.open(path_, true); // opens all the same, leaving the header alone
    }
    const auto during = test::ReadHeader(path_);
    EXPECT_EQ(during.lockWord, static_cast<std::uint32_t>(holder_->pid()));
    EXPECT_EQ(during.savePoints[0].offset, stoppedAt_.savePoints[0].offset);

    ASSERT_EQ(holder_->resumeAndWait(), 0);
    writeProbe();
    const std::uint64_t holderBytes = static_cast<std::uint64_t>(kLines) * (kLineLength + 2);
    const std::string after = TextSince(path_, Advance(kHeaderSize, holderBytes));
    ASSERT_GT(after.size(), kProbe.size());
    EXPECT_TRUE(IsDropNotice(after.substr(0, after.size() - kProbe.size()), 1));
    EXPECT_EQ(after.substr(after.size() - kProbe.size()), "probe line\r\n");
    EXPECT_EQ(RingBytes(path_, Advance(kHeaderSize, holderBytes - 2 - 4), 6), "wwww\r\n");
}

// Every line dropped while the holder is stalled is counted, across the threads of the
// process, and the count is told once, before the next line that gets through.
TEST_P(StalledHolder, LinesDroppedMeanwhileAreCountedInOneLineBeforeTheNext) {
    constexpr int kThreads = 3;
    constexpr int kPerThread = 4;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([this] {
            for (int i = 0; i < kPerThread; ++i)
                writeProbe();
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(test::ReadHeader(path_).savePoints[0].offset, stoppedAt_.savePoints[0].offset);

    ASSERT_EQ(holder_->resumeAndWait(), 0);
    writeProbe();
    writeProbe();
    const std::uint64_t holderBytes = static_cast<std::uint64_t>(kLines) * (kLineLength + 2);
    const std::string after = TextSince(path_, Advance(kHeaderSize, holderBytes));
    const std::string probes = "probe line\r\nprobe line\r\n";
    ASSERT_GT(after.size(), probes.size());
    EXPECT_TRUE(IsDropNotice(after.substr(0, after.size() - probes.size()), kThreads * kPerThread));
    EXPECT_EQ(after.substr(after.size() - probes.size()), probes);
}

TEST_P(StalledHolder, ThatIsKilledGivesTheLockUp) {
    writeProbe(); // dropped while the holder lives
    EXPECT_EQ(test::ReadHeader(path_).savePoints[0].offset, stoppedAt_.savePoints[0].offset);
    holder_->kill();
    if (idleChild_ > 0) {
        ASSERT_EQ(::kill(idleChild_, 0), 0) << "the holder's child should still be alive";
    }
    writeProbe();
    const std::uint64_t start = stoppedAt_.savePoints[0].offset;
    EXPECT_EQ(test::ReadHeader(path_).lockWord, 0u);
    const std::string after = TextSince(path_, start);
    ASSERT_GT(after.size(), kProbe.size());
    EXPECT_TRUE(IsDropNotice(after.substr(0, after.size() - kProbe.size()), 1));
    EXPECT_EQ(after.substr(after.size() - kProbe.size()), "probe line\r\n");
}

// The process forks while one of its threads waits for the holder with the stream's
// thread flag held: the child, which does not have that thread, must not wait for it.
TEST_P(StalledHolder, ForkWhileAThreadWaitsLeavesTheChildWriting) {
    std::thread waiting([this] { writeProbe(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // most likely waiting by now
    const pid_t pid = ::fork();
    if (pid == 0) {
        writeProbe(); // waits within its bound for the holder, then is dropped
        ::_exit(0);
    }
    waiting.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Holder(pid).resumeAndWait(), 0) << "the child hung on its line";
}

INSTANTIATE_TEST_SUITE_P(Holders, StalledHolder,
                         ::testing::Values(HolderKind::program, HolderKind::forkedChild,
                                           HolderKind::forkedLeavingAChild));

} // namespace
} // namespace quillion
