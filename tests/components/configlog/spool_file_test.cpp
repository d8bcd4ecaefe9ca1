// The writer of SpoolJournal's file on its own: a burst of lines beyond the maximum
// count of its semaphore loses none, nor does a stop while lines are being queued.
#include "components/configlog/spool_file.h"

#include "platform/text/convert.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace mvr::configlog {
namespace {

class SpoolFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("spool");
        dir_ = temp_->Path();
    }
    void TearDown() override { temp_.reset(); }

    std::string Text(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::optional<mvr::test::TempDir> temp_;
    std::filesystem::path dir_;
};

TEST_F(SpoolFileTest, BurstBeyondTheSemaphoreMaximumKeepsEveryLine) {
    {
        std::shared_ptr<SpoolFile> file;
        ASSERT_EQ(SpoolFile::Open(mvr::text::FromUtf8((dir_ / "burst.log").string()), 1, &file),
                  S_OK);
        // A long quiet time: lines must come through the semaphore's wakes alone.
        ASSERT_EQ(file->Start(file, 60000), S_OK);
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(file->Queue("line " + std::to_string(i)));
        EXPECT_TRUE(file->Stop(10000));
        EXPECT_FALSE(file->Queue("after stop"));
        EXPECT_EQ(file->Failure(), S_OK);
    }
    const std::string text = Text("burst.log");
    std::size_t start = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << i;
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.substr(line.find(", ") + 2), "line " + std::to_string(i));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size());
}

// Only a line that finds the queue empty wakes the writer: each line after a quiet spell
// must still reach the file at once, not after the quiet time.
TEST_F(SpoolFileTest, ALineAfterTheQueueEmptiedStillWakesTheWriter) {
    std::shared_ptr<SpoolFile> file;
    ASSERT_EQ(SpoolFile::Open(mvr::text::FromUtf8((dir_ / "wake.log").string()),
                              SpoolFile::kMaxPendingSignals, &file),
              S_OK);
    ASSERT_EQ(file->Start(file, 60000), S_OK);
    for (int i = 0; i < 5; ++i) {
        const std::string line = "line " + std::to_string(i);
        ASSERT_TRUE(file->Queue(line));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Text("wake.log").find(line + "\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(Text("wake.log").find(line + "\r\n"), std::string::npos) << line;
    }
    EXPECT_TRUE(file->Stop(10000));
}

// A stop while reports keep coming ends promptly, and every line that Queue accepted
// reaches the file, also one accepted while the writer was making its last pass.
TEST_F(SpoolFileTest, StopWhileQueuingLosesNoAcceptedLine) {
    constexpr int kRounds = 10;
    constexpr int kThreads = 3;
    constexpr int kMaxLinesPerThread = 100000;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "stop" + std::to_string(round) + ".log";
        std::atomic<int> accepted{0};
        {
            std::shared_ptr<SpoolFile> file;
            ASSERT_EQ(SpoolFile::Open(mvr::text::FromUtf8((dir_ / name).string()),
                                      SpoolFile::kMaxPendingSignals, &file),
                      S_OK);
            ASSERT_EQ(file->Start(file, 60000), S_OK);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&file, &accepted, deadline] {
                    // Bounded, so a starved stopping thread still finds a drain it can wait for.
                    for (int n = 0; n < kMaxLinesPerThread &&
                                    std::chrono::steady_clock::now() < deadline && file->Queue("x");
                         ++n)
                        accepted.fetch_add(1, std::memory_order_relaxed);
                });
            while (accepted.load() < 200 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Under a loaded machine the producers may have queued a great many lines
            // before this thread runs again; the bound only guards against a hang.
            EXPECT_TRUE(file->Stop(60000));
            for (auto& thread : threads)
                thread.join();
            EXPECT_EQ(file->Failure(), S_OK);
        }
        const std::string text = Text(name);
        std::size_t lines = 0;
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
            ++lines;
        ASSERT_EQ(lines, static_cast<std::size_t>(accepted.load())) << "round " << round;
    }
}

} // namespace
} // namespace mvr::configlog
