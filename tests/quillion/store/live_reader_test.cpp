// Readers of a live data log (its writer has it open): a record that a writer has claimed
// and is still writing, while a later one is already published, is waited for and read in
// its place, not skipped as a hole left by a dead writer.
#include "quillion/store/data_log.h"
#include "quillion/store/mapped_log_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::DataLogStreamReader;
using mvr4::server::version_2_0::Message;
using quillion::MappedLogFile;
using store_test::CapturingReporter;
using store_test::TempDir;

namespace live_reader {
namespace {

constexpr std::uint32_t kSize = 1 << 20;

Message Numbered(std::uint32_t i) {
    return Message('A', 0, "TB" + std::to_string(i) + std::string(40, 'x'), i, 10 + i, 20 + i);
}

template <class Store> std::vector<Message> Walk(Store& store) {
    std::vector<Message> walk;
    for (auto it = store.begin(); it != store.end(); ++it) {
        walk.push_back(*it);
    }
    return walk;
}

// A writer in the middle of an append: record 3's space is claimed and its length written,
// its payload and marks not yet; record 4, appended by another thread meanwhile, is whole.
class LiveReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_shared<DataLog>(path, kSize, reporter);
        for (std::uint32_t i = 0; i < 3; ++i) {
            ASSERT_NE(log->Put(Numbered(i)), DataLog::npos);
        }
        // The same file's writer in this process: the store's own.
        file = MappedLogFile::OpenForWriting(path, kSize, reporter, {});
        const Message third = Numbered(3);
        length = static_cast<std::uint32_t>(third.PayloadLength());
        offset = file->Claim(length + 6);
        ASSERT_NE(offset, DataLog::npos);
        file->BeginRecord(offset, length);
        ASSERT_NE(log->Put(Numbered(4)), DataLog::npos);
    }

    // Finishes record 3 after `delay`, on another thread.
    std::thread FinishLater(std::chrono::milliseconds delay) {
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            Numbered(3).WritePayload(file->PayloadArea(offset, length));
            file->Publish(offset, length);
        });
    }

    std::vector<Message> All() const {
        std::vector<Message> all;
        for (std::uint32_t i = 0; i < 5; ++i) {
            all.push_back(Numbered(i));
        }
        return all;
    }

    TempDir dir;
    std::string path = dir.File("MVR__20240315.log");
    std::shared_ptr<CapturingReporter> reporter = std::make_shared<CapturingReporter>();
    std::shared_ptr<DataLog> log;
    std::shared_ptr<MappedLogFile> file;
    std::uint32_t length = 0;
    std::uint32_t offset = 0;
};

TEST_F(LiveReaderTest, ThePlainReaderWaitsForTheRecordBeingWritten) {
    std::thread finish = FinishLater(std::chrono::milliseconds(200));
    DataLogStreamReader stream(path, reporter);
    const auto walk = Walk(stream);
    finish.join();
    EXPECT_EQ(walk, All());
    EXPECT_TRUE(reporter->Reports().empty());
}

TEST_F(LiveReaderTest, TheMappedReaderWaitsForTheRecordBeingWritten) {
    std::thread finish = FinishLater(std::chrono::milliseconds(200));
    DataLog mapped(quillion::read_only, path, reporter);
    finish.join();
    EXPECT_EQ(Walk(mapped), All());
    EXPECT_TRUE(mapped.Holes().empty());
    EXPECT_TRUE(reporter->Reports().empty());
}

// Without a writer, an unfinished record is a hole at once: nobody is going to finish it.
TEST_F(LiveReaderTest, WithoutAWriterTheSameBytesAreAHoleCrossedAtOnce) {
    const auto bytes = store_test::ReadAll(path);
    const auto copy = dir.File("MVR__20240316.log");
    store_test::WriteAll(copy, bytes);
    const auto started = std::chrono::steady_clock::now();
    DataLogStreamReader stream(copy, reporter);
    auto expected = All();
    expected.erase(expected.begin() + 3);
    EXPECT_EQ(Walk(stream), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

} // namespace
} // namespace live_reader
