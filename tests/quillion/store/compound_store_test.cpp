#include "quillion/store/compound_store.h"
#include "quillion/store/data_log.h"
#include "quillion/store/kov_serial.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::version_2_0::Message;

namespace {

// Stands in for the standby link: records what it receives and what the log held then.
struct RecordingBackup {
    const DataLog* log = nullptr;
    bool fail = false;
    std::vector<Message> received;
    std::vector<std::uint64_t> log_end_when_received;
    std::vector<std::uint32_t> offsets;
    int wakes = 0;
    static bool Carries(const Message& m) { return m.Text().size() <= 20; }
    long Put(const Message& m, std::uint32_t offset, bool wake) {
        received.push_back(m);
        offsets.push_back(offset);
        log_end_when_received.push_back(log->WriteOffset());
        if (fail) {
            throw std::runtime_error("link down");
        }
        if (wake) {
            Wake();
        }
        return 0;
    }
    void Wake() { ++wakes; }
};

using Serial = mvr4::server::KOV_Serial<Message>;
using Store = mvr4::server::CompoundStore<DataLog, Serial, RecordingBackup>;

class CompoundStoreTest : public ::testing::Test {
protected:
    store_test::TempDir dir;
    std::shared_ptr<store_test::CapturingReporter> reporter =
        std::make_shared<store_test::CapturingReporter>();
    std::shared_ptr<DataLog> log = std::make_shared<DataLog>(dir.File("c.log"), 100, reporter);
    Message record{'A', 0, "MB12345678", 1, 2, 3}; // 42 bytes
};

TEST_F(CompoundStoreTest, DataLogAloneOrWithSerialQueueOnlyAppends) {
    auto serial = std::make_shared<Serial>();
    Store alone(log);
    Store with_serial(log, serial);
    EXPECT_EQ(alone.Put(record), 0u);
    EXPECT_EQ(with_serial.Put(record), 42u);
    EXPECT_TRUE(serial->Records().empty());
    EXPECT_EQ(serial->Terminate(), 0);
}

// The link is given what the data log took, once it took it; neither keeps a record the
// other lacks.
TEST_F(CompoundStoreTest, StandbyLinkGetsExactlyWhatTheDataLogTook) {
    auto backup = std::make_shared<RecordingBackup>();
    backup->log = log.get();
    Store store(log, std::make_shared<Serial>(), backup);
    EXPECT_EQ(store.Put(record), 0u);
    EXPECT_EQ(store.Put(Message{'A', 0, std::string(21, 'x'), 1, 2, 3}), DataLog::npos);
    EXPECT_EQ(store.Put(record), 42u);
    EXPECT_EQ(store.Put(record), DataLog::npos); // the log is full
    ASSERT_EQ(backup->received.size(), 2u);
    EXPECT_EQ(backup->log_end_when_received, (std::vector<std::uint64_t>{42, 84}));
    EXPECT_EQ(backup->offsets, (std::vector<std::uint32_t>{0, 42}));
    EXPECT_EQ(reporter->Count(quillion::StoreSeverity::error), 2u); // too long, and full
}

// Threads storing at once: the link's order is the data log's, which a restarted primary
// reads its list from.
TEST_F(CompoundStoreTest, StandbyLinkTakesTheRecordsInTheDataLogsOrder) {
    auto big = std::make_shared<DataLog>(dir.File("big.log"), 4u << 20, reporter);
    auto backup = std::make_shared<RecordingBackup>();
    backup->log = big.get();
    Store store(big, backup);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < kPerThread; ++i) {
                store.Put(
                    Message{'A', 0, "T" + std::to_string(t) + "-" + std::to_string(i), 1, 2, 3});
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    std::vector<Message> logged;
    for (auto it = big->begin(); it != big->end(); ++it) {
        logged.push_back(*it);
    }
    ASSERT_EQ(logged.size(), std::size_t{kThreads * kPerThread});
    EXPECT_TRUE(backup->received == logged);
}

// A sender stores before it sends and wakes the link's thread after: the record is listed
// at once, in order, and the thread is woken only when asked.
TEST_F(CompoundStoreTest, StandbyLinkIsWokenLaterWhenTheCallerAsks) {
    auto backup = std::make_shared<RecordingBackup>();
    backup->log = log.get();
    Store store(log, backup);
    EXPECT_EQ(store.Put(record, Store::LinkWake::later), 0u);
    ASSERT_EQ(backup->received.size(), 1u);
    EXPECT_EQ(backup->wakes, 0);
    store.WakeLink();
    EXPECT_EQ(backup->wakes, 1);
    EXPECT_EQ(store.Put(record), 42u);
    EXPECT_EQ(backup->wakes, 2);
}

TEST_F(CompoundStoreTest, FailingStandbyLinkNeverStopsTheAppend) {
    auto backup = std::make_shared<RecordingBackup>();
    backup->log = log.get();
    backup->fail = true;
    Store store(log, backup);
    EXPECT_EQ(store.Put(record), 0u);
    EXPECT_EQ(reporter->Count(quillion::StoreSeverity::error), 1u);
}

} // namespace
