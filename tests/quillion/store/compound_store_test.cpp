#include "quillion/store/compound_store.h"
#include "quillion/store/data_log.h"
#include "quillion/store/kov_serial.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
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
    long Put(const Message& m) {
        received.push_back(m);
        log_end_when_received.push_back(log->WriteOffset());
        if (fail) {
            throw std::runtime_error("link down");
        }
        return 0;
    }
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

TEST_F(CompoundStoreTest, StandbyLinkSeesTheRecordBeforeTheDataLog) {
    auto backup = std::make_shared<RecordingBackup>();
    backup->log = log.get();
    Store store(log, std::make_shared<Serial>(), backup);
    EXPECT_EQ(store.Put(record), 0u);
    EXPECT_EQ(store.Put(record), 42u);
    EXPECT_EQ(store.Put(record), DataLog::npos); // the log is full
    ASSERT_EQ(backup->received.size(), 3u);      // the link still got the record
    EXPECT_EQ(backup->log_end_when_received, (std::vector<std::uint64_t>{0, 42, 84}));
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
