// What a full data log refuses is kept beside it ("<log>.unstored"): made at the first
// refusal with the log's mode, taken up by the next open of the same log, gone with a log
// made anew, and exact when many threads are refused at once.
#include "quillion/store/compound_store.h"
#include "quillion/store/data_log.h"
#include "quillion/store/kov_serial.h"
#include "quillion/store/unstored_numbers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace unstored_numbers {

using mvr4::server::DataLog;
using mvr4::server::UnstoredNumbers;
using mvr4::server::UnstoredOf;
using mvr4::server::version_2_0::Message;
using mvr4::server::version_2_0::RecordOrigin;

namespace {

struct NoBackup {
    // Every record is carried, and Put and Wake do nothing, so only the data log's handling of
    // refusals is checked.
    static bool Carries(const Message&) { return true; }
    void Put(const Message&, std::uint32_t, bool) {}
    void Wake() {}
};
using SessionStore =
    mvr4::server::CompoundStore<DataLog, mvr4::server::KOV_Serial<Message>, NoBackup>;

Message Record(std::uint8_t cid, RecordOrigin origin, std::uint32_t reference) {
    // The text begins with TB, and the origin set below says which counter a refusal changes.
    Message record('A', cid, "TB0123456789", reference, 1, 2);
    record.SetOrigin(origin);
    return record;
}

class UnstoredNumbersTest : public ::testing::Test {
protected:
    // A size of 100 is filled by the single 60-character record OpenFull writes.
    std::shared_ptr<DataLog> Open() { return std::make_shared<DataLog>(path, 100, reporter); }
    // Fills the log with one record of connection 0; the next record is refused.
    std::shared_ptr<DataLog> OpenFull() {
        auto log = Open();
        Message filler('A', 0, std::string(60, 'x'), 1, 1, 2);
        EXPECT_NE(log->Put(filler), DataLog::npos);
        return log;
    }
    std::string Side() const { return path + ".unstored"; }
    // All reports are joined by newlines, so a test can search any of their texts.
    std::string Reports() const {
        std::string all;
        for (const auto& [severity, text] : reporter->Reports()) {
            all += text + "\n";
        }
        return all;
    }

    store_test::TempDir dir;
    std::string path = dir.File("MVR__20261214.log");
    std::shared_ptr<store_test::CapturingReporter> reporter =
        std::make_shared<store_test::CapturingReporter>();
};

TEST_F(UnstoredNumbersTest, RefusedNumbersAreKeptBesideTheLogWithItsModeAndTakenUpAgain) {
    {
        auto log = OpenFull();
        // The mode is set before the first refusal, so the side file made at that refusal must
        // copy 0640.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        EXPECT_FALSE(std::filesystem::exists(Side()));
        SessionStore store(log);
        // Connection 0 gets data_received 12, 9 and 15, data_sent 7 and 5, two control_sent and
        // one control_received. Its counters come out as {7, 9, 15, 2, 1}: highest sent, lowest
        // and highest received, then the two counts.
        for (const auto& [cid, origin, reference] :
             std::vector<std::tuple<std::uint8_t, RecordOrigin, std::uint32_t>>{
                 {0, RecordOrigin::data_received, 12},
                 {0, RecordOrigin::data_received, 9},
                 {0, RecordOrigin::data_received, 15},
                 {0, RecordOrigin::data_sent, 7},
                 {0, RecordOrigin::data_sent, 5},
                 {0, RecordOrigin::control_sent, 3},
                 {0, RecordOrigin::control_sent, 4},
                 {0, RecordOrigin::control_received, 8},
                 {2, RecordOrigin::data_sent, 40},
             }) {
            // The log is full, so each Put is refused and only the side file records it.
            EXPECT_EQ(store.Put(Record(cid, origin, reference)), DataLog::npos);
        }
        // A record kept before its origin was stored counts by its text's code.
        EXPECT_EQ(store.Put(Message('A', 1, "MB0123456789", 33, 1, 2)), DataLog::npos);
        struct stat side {};
        ASSERT_EQ(::stat(Side().c_str(), &side), 0);
        EXPECT_EQ(side.st_mode & 0777, 0640u);
        EXPECT_EQ(UnstoredOf(*log->Side(), 0), (UnstoredNumbers{7, 9, 15, 2, 1}));
    }
    // A new open of the same path takes the counters up from the side file.
    const auto log = Open();
    ASSERT_NE(log->Side(), nullptr);
    EXPECT_EQ(UnstoredOf(*log->Side(), 0), (UnstoredNumbers{7, 9, 15, 2, 1}));
    EXPECT_EQ(UnstoredOf(*log->Side(), 1), (UnstoredNumbers{33, 0, 0, 0, 0}));
    EXPECT_EQ(UnstoredOf(*log->Side(), 2), (UnstoredNumbers{40, 0, 0, 0, 0}));
    // A connection that was never refused has no counter set.
    EXPECT_FALSE(UnstoredOf(*log->Side(), 3).Any());
}

TEST_F(UnstoredNumbersTest, ALogThatRefusesNothingHasNothingBesideIt) {
    {
        SessionStore store(Open());
        EXPECT_NE(store.Put(Record(0, RecordOrigin::data_sent, 1)), DataLog::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(Side()));
}

// The day's log removed (a manual recovery): what was kept beside it no longer holds.
TEST_F(UnstoredNumbersTest, ALogMadeAnewRemovesWhatWasKeptBesideTheOldOne) {
    {
        auto log = OpenFull();
        // The unstored number is noted directly, without going through a store's Put.
        mvr4::server::NoteUnstored(*log, Record(0, RecordOrigin::data_sent, 7));
    }
    ASSERT_TRUE(std::filesystem::exists(Side()));
    // With the log gone, the next open makes it anew, which removes the old side file and reports
    // the removal.
    std::filesystem::remove(path);
    const auto log = Open();
    EXPECT_FALSE(std::filesystem::exists(Side()));
    EXPECT_FALSE(log->Side()->Any());
    EXPECT_NE(Reports().find(Side() + ": removed"), std::string::npos) << Reports();
}

TEST_F(UnstoredNumbersTest, AFileBesideTheLogThatIsNotOneIsReportedAndReplaced) {
    // The log is closed at once, so the 8192 bytes of junk written next are what the following
    // open finds.
    OpenFull().reset();
    store_test::WriteAll(Side(), std::vector<std::uint8_t>(8192, 'z'));
    auto log = Open();
    EXPECT_FALSE(log->Side()->Any());
    EXPECT_NE(Reports().find("not a file of counters"), std::string::npos) << Reports();
    // After the junk is rejected, a new note makes a valid file, and a fresh open reads back 7.
    mvr4::server::NoteUnstored(*log, Record(0, RecordOrigin::data_sent, 7));
    log.reset();
    EXPECT_EQ(UnstoredOf(*Open()->Side(), 0).highest_sent, 7u);
}

// Until the file can be made the numbers are held in memory; it is tried again and, once
// made, holds them.
TEST_F(UnstoredNumbersTest, AFileThatCannotBeMadeIsReportedOnceAndMadeLater) {
    auto log = OpenFull();
    const std::string in_the_way = Side() + ".new";
    std::filesystem::create_directory(in_the_way); // the file cannot be written there
    for (std::uint32_t n = 1; n <= 3; ++n) {
        mvr4::server::NoteUnstored(*log, Record(0, RecordOrigin::data_sent, n));
    }
    // Until the file can be made, the three numbers are held in memory.
    EXPECT_EQ(UnstoredOf(*log->Side(), 0).highest_sent, 3u);
    EXPECT_FALSE(std::filesystem::exists(Side()));
    EXPECT_FALSE(log->Flush());
    std::filesystem::remove(in_the_way);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(log->Flush());
    log.reset();
    EXPECT_EQ(UnstoredOf(*Open()->Side(), 0).highest_sent, 3u);
    // Three notes and two flushes produce only one "cannot make it" report.
    std::size_t cannot = 0;
    for (std::size_t at = Reports().find("cannot make it"); at != std::string::npos;
         at = Reports().find("cannot make it", at + 1)) {
        ++cannot;
    }
    EXPECT_EQ(cannot, 1u) << Reports();
}

// Threads refused at once, the file made among them: every number and count is kept.
TEST_F(UnstoredNumbersTest, ThreadsRefusedAtOnceLoseNothing) {
    auto log = OpenFull();
    constexpr std::uint32_t kThreads = 8;
    // That gives 4000 numbers per origin, from 1000 to 4999, with no two threads sharing one.
    constexpr std::uint32_t kEach = 500;
    {
        SessionStore store(log);
        // The threads are declared after the store, so they are joined before the store is
        // destroyed.
        std::vector<std::jthread> threads;
        for (std::uint32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, t] {
                for (std::uint32_t i = 0; i < kEach; ++i) {
                    const std::uint32_t n = 1000 + t * kEach + i;
                    store.Put(Record(0, RecordOrigin::data_received, n));
                    store.Put(Record(0, RecordOrigin::data_sent, n));
                    store.Put(Record(0, RecordOrigin::control_sent, n));
                }
            });
        }
    }
    // With 8 × 500 = 4000: highest sent 4999, lowest received 1000, highest received 4999, 4000
    // control_sent and no control_received.
    const UnstoredNumbers all{1000 + kThreads * kEach - 1, 1000, 1000 + kThreads * kEach - 1,
                              kThreads * kEach, 0};
    EXPECT_EQ(UnstoredOf(*log->Side(), 0), all);
    log.reset();
    // A reopen must read back the same counters, so the file written while the threads raced holds
    // every update.
    EXPECT_EQ(UnstoredOf(*Open()->Side(), 0), all);
}

} // namespace
} // namespace unstored_numbers
