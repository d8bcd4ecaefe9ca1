// A process that holds the trace log's lock and is stopped keeps it: another writer
// drops its line rather than write over the holder's, and the holder's line ends where
// it began. A holder that is killed gives the lock up at once.
#include "quillion/log/memory_map_file_stream.h"

#include "temp_dir.h"
#include "trace_log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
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

// The bulk writer, killed and reaped at the end whatever state it is in.
class Holder {
public:
    explicit Holder(const std::string& path) {
        std::vector<std::string> args = {TRACE_LOG_BULK_WRITER, path, std::to_string(kFileSize),
                                         std::to_string(kLineLength), std::to_string(kLines)};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, TRACE_LOG_BULK_WRITER, nullptr, nullptr, argv.data(), environ) !=
            0)
            pid_ = -1;
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool started() const { return pid_ > 0; }

    // Stops the writer at a moment when it holds the file's lock.
    bool stopWhileHolding(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (test::ReadHeader(path).lockWord != 1) {
                std::this_thread::yield();
                continue;
            }
            ::kill(pid_, SIGSTOP);
            int status = 0;
            if (::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) {
                pid_ = -1; // ended before it could be caught
                return false;
            }
            if (test::ReadHeader(path).lockWord == 1)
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

class StalledHolder : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SetTraceLogFileSize(kFileSize);
        writer_.open(path_, true);
        holder_.emplace(path_);
        ASSERT_TRUE(holder_->started());
        ASSERT_TRUE(holder_->stopWhileHolding(path_)) << "the writer was never caught holding";
        stoppedAt_ = test::ReadHeader(path_);
    }
    void TearDown() override { testing::SetTraceLogFileSize(0); }

    void writeProbe() { writer_.write(kProbe.data(), static_cast<int>(kProbe.size())); }

    test::TempDir dir_;
    std::string path_ = dir_.File("trace.log");
    MemoryMapFileStream writer_;
    std::optional<Holder> holder_;
    tracelog::FileHeader stoppedAt_{};
};

TEST_F(StalledHolder, IsNeitherOvertakenNorOverwrittenAndFinishesItsLine) {
    writeProbe(); // waits for the holder within a bound, then drops the line
    {
        MemoryMapFileStream another;
        another.open(path_, true); // opens all the same, leaving the header alone
    }
    const auto during = test::ReadHeader(path_);
    EXPECT_EQ(during.lockWord, 1u);
    EXPECT_EQ(during.savePoints[0].offset, stoppedAt_.savePoints[0].offset);

    ASSERT_EQ(holder_->resumeAndWait(), 0);
    writeProbe();
    const std::uint64_t end = test::ReadHeader(path_).savePoints[0].offset;
    const std::uint64_t holderBytes = static_cast<std::uint64_t>(kLines) * (kLineLength + 2);
    EXPECT_EQ(end, Advance(kHeaderSize, holderBytes + kProbe.size()));
    EXPECT_EQ(RingBytes(path_, Advance(kHeaderSize, holderBytes), kProbe.size()), "probe line\r\n");
    EXPECT_EQ(RingBytes(path_, Advance(kHeaderSize, holderBytes - 2 - 4), 6), "wwww\r\n");
}

TEST_F(StalledHolder, ThatIsKilledGivesTheLockUp) {
    writeProbe(); // dropped while the holder lives
    holder_->kill();
    writeProbe();
    const auto after = test::ReadHeader(path_);
    const std::uint64_t start = stoppedAt_.savePoints[0].offset;
    EXPECT_EQ(after.lockWord, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(after.savePoints[0].offset),
              Advance(start, kProbe.size()));
    EXPECT_EQ(RingBytes(path_, start, kProbe.size()), "probe line\r\n");
}

} // namespace
} // namespace quillion
