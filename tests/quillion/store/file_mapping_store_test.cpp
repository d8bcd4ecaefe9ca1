#include "quillion/store/data_log.h"
#include "quillion/store/maintenance_lock.h"
#include "test_support.h"
#include "tests/support/address_space_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using mvr4::server::DataLog;
using mvr4::server::version_2_0::Message;
using quillion::StoreSeverity;
using store_test::CapturingReporter;
using store_test::TempDir;

namespace {

constexpr std::uint32_t kMiB = 1024 * 1024;
// The thread sanitizer's shadow memory takes page faults of its own for every page written.
#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowFaults = true;
#else
constexpr bool kShadowFaults = false;
#endif
constexpr std::uint32_t npos = DataLog::npos;
constexpr std::uint64_t T = 133'548'912'000'000'000ull;

std::vector<Message> FixtureRecords() {
    return {
        Message('A', 0, "MB0001XETR000123ORD001BUY 100 ABC", 1, T + 1'000'000, T + 1'010'000),
        Message('A', 0, "TB0001XETR000123ORD001 FILLED", 2, T + 2'000'000, T + 2'000'000),
        Message('?', 0, "CAXETRMARKET OPEN", 3, T + 3'000'000, T + 3'000'000),
        Message('@', 0, "RO0004000LOGIN", 4, T + 4'000'000, T + 4'000'000),
        Message('B', 1, "MC0002XETR\xE9\xE8 cancel", 17, T + 5'000'000, T + 5'250'000),
        Message('@', 2, "RI0005001", 5, T + 6'000'000, T + 6'000'000),
    };
}

std::vector<Message> ReadAllRecords(const DataLog& log) {
    std::vector<Message> records;
    for (auto it = log.begin(); it != log.end(); ++it) {
        records.push_back(*it);
    }
    return records;
}

Message TextOf(std::size_t length, std::uint32_t reference = 0) {
    return Message('A', 0, std::string(length, 'x'), reference, 0, 0);
}

class FileMappingStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<CapturingReporter> reporter = std::make_shared<CapturingReporter>();
};

TEST_F(FileMappingStoreTest, KnownRecordsGiveTheGoldenBytes) {
    const auto path = dir.File("MVR__20240315.log");
    const std::vector<std::uint32_t> offsets = {0, 65, 126, 175, 221, 272};
    {
        DataLog log(path, 1024, reporter);
        const auto records = FixtureRecords();
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(log.Put(records[i]), offsets[i]);
        }
        EXPECT_EQ(log.WriteOffset(), 313u);
    }
    EXPECT_EQ(store_test::ReadAll(path),
              store_test::ReadAll(store_test::FixturePath("MVR__20240315.log")));
}

TEST_F(FileMappingStoreTest, FixtureReadsBackAsItsRecords) {
    const auto copy = dir.File("copy.log");
    std::filesystem::copy_file(store_test::FixturePath("MVR__20240315.log"), copy);
    DataLog log(quillion::read_only, copy, reporter);
    EXPECT_EQ(log.WriteOffset(), 313u);
    EXPECT_EQ(ReadAllRecords(log), FixtureRecords());
    EXPECT_EQ(log.NextRecord(272), npos); // the last record has no next one
    EXPECT_EQ(log.NextRecord(npos), npos);
    EXPECT_EQ(log.NextRecord(0), 65u);
    Message untouched('Q', 1, "TB", 9, 9, 9);
    const Message before = untouched;
    EXPECT_EQ(log.ReadRecord(70, untouched), 0u); // inside a record
    EXPECT_EQ(untouched, before);
    EXPECT_EQ(log.ReadRecord(65, untouched), 61u);
    EXPECT_EQ(untouched.Type(), EXCHANGE_KIND_TB);
}

TEST_F(FileMappingStoreTest, NewFileIsCreatedAtTheSizeAllZeroAndReserved) {
    const auto path = dir.File("new.log");
    DataLog log(path, 3 * kMiB, reporter);
    EXPECT_EQ(log.Size(), 3 * kMiB);
    EXPECT_EQ(log.WriteOffset(), 0u);
    EXPECT_EQ(log.begin(), log.end());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * kMiB);
    EXPECT_GE(std::uint64_t(st.st_blocks) * 512, 3ull * kMiB); // really allocated
    const auto bytes = store_test::ReadAll(path);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(bytes.size()));
}

// The writer readies the pages past the end of its records after each round, so that an
// append's first write to a page does not fault (and wait for the file system) in the
// appending thread; what the file holds does not change.
TEST_F(FileMappingStoreTest, AppendsWriteIntoPagesReadiedAheadWithoutFaulting) {
    if (kShadowFaults) {
        GTEST_SKIP() << "page faults are not this thread's own under the thread sanitizer";
    }
    const auto path = dir.File("ahead.log");
    DataLog log(path, 8 * kMiB, reporter);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t batch = 8 * page / 500; // records of some 500 bytes over eight pages
    std::vector<Message> written;
    const auto faults = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };
    // Each batch writes eight pages never written before: before a round readied them, each
    // faults; after, none should (a few allow for this thread's own allocations).
    bool readied = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!readied && std::chrono::steady_clock::now() < deadline) {
        std::vector<Message> next;
        for (std::size_t i = 0; i < batch; ++i) {
            next.push_back(TextOf(500, static_cast<std::uint32_t>(written.size() + i)));
        }
        const long before = faults();
        for (const auto& record : next) {
            ASSERT_NE(log.Put(record), npos);
        }
        readied = faults() - before < 4;
        written.insert(written.end(), next.begin(), next.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(readied);
    EXPECT_EQ(ReadAllRecords(log), written);
    const auto bytes = store_test::ReadAll(path);
    EXPECT_EQ(
        std::count(bytes.begin() + static_cast<std::ptrdiff_t>(log.WriteOffset()), bytes.end(), 0),
        std::ptrdiff_t(bytes.size() - log.WriteOffset()));
}

TEST_F(FileMappingStoreTest, SmallerFileGrowsLargerFileKeepsItsSize) {
    const auto small = dir.File("small.log");
    {
        DataLog log(small, kMiB, reporter);
        EXPECT_EQ(log.Put(TextOf(10)), 0u);
        EXPECT_EQ(log.Put(TextOf(10)), 42u);
    }
    {
        DataLog log(small, 2 * kMiB, reporter);
        EXPECT_EQ(log.Size(), 2 * kMiB);
        EXPECT_EQ(log.WriteOffset(), 84u); // records kept in place
        EXPECT_EQ(ReadAllRecords(log).size(), 2u);
    }
    EXPECT_EQ(std::filesystem::file_size(small), 2 * kMiB);
    {
        DataLog log(small, kMiB, reporter); // a smaller configured size
        EXPECT_EQ(log.Size(), 2 * kMiB);
        EXPECT_EQ(log.Put(TextOf(10)), 84u);
    }
    EXPECT_EQ(std::filesystem::file_size(small), 2 * kMiB);
}

// A log opened with a limit above its size grows by that size whenever a record passes its
// end, up to the limit; the records keep their offsets, and a reopened or read-only log reads
// them all. At the limit it is full as a log of fixed size is.
TEST_F(FileMappingStoreTest, ALogWithALimitGrowsStepByStepUpToIt) {
    const auto path = dir.File("growing.log");
    std::vector<Message> written;
    std::vector<std::uint32_t> sizes;
    {
        DataLog log(path, kMiB, reporter, {}, 3 * kMiB);
        for (std::uint32_t i = 0;; ++i) {
            const Message record = TextOf(1000, i);
            if (log.Put(record) == npos)
                break;
            written.push_back(record);
            if (sizes.empty() || sizes.back() != log.Size())
                sizes.push_back(log.Size());
        }
        EXPECT_EQ(sizes, (std::vector<std::uint32_t>{kMiB, 2 * kMiB, 3 * kMiB}));
        EXPECT_EQ(ReadAllRecords(log), written);
        EXPECT_EQ(log.Put(TextOf(0)), npos); // full until opened anew
    }
    EXPECT_EQ(std::filesystem::file_size(path), 3 * kMiB);
    EXPECT_EQ(ReadAllRecords(DataLog(quillion::read_only, path)), written);
    DataLog log(path, kMiB, reporter, {}, 4 * kMiB);
    EXPECT_EQ(ReadAllRecords(log), written);
    EXPECT_NE(log.Put(TextOf(2000)), npos);
    EXPECT_EQ(log.Size(), 4 * kMiB);
}

// A log that may grow as far as offsets reach takes address space for what it holds, not for
// its limit: under an address-space limit far below 4 GiB it opens and grows, and the record
// that passes each end is read whole, as are all the others, while it grows and after.
TEST_F(FileMappingStoreTest, AGrowingLogMapsWhatItHoldsNotItsLimit) {
    const auto path = dir.File("mapped.log");
    std::vector<Message> written;
    {
        const mvr::test::AddressSpaceLimit limit(256 * kMiB);
        ASSERT_TRUE(limit.Set());
        DataLog log(path, kMiB, reporter, {}, 0xFFFFFFFFu);
        for (std::uint32_t i = 0; log.Size() < 8 * kMiB; ++i) {
            written.push_back(TextOf(1000 + i % 7, i));
            ASSERT_NE(log.Put(written.back()), npos);
        }
        EXPECT_EQ(ReadAllRecords(log), written);
    }
    EXPECT_EQ(ReadAllRecords(DataLog(quillion::read_only, path)), written);
}

// Raises the file-size limit of the process to `bytes` while it lives: a file may not grow
// past it, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return set_; }

private:
    rlimit old_{};
    bool set_ = false;
};

// A log that cannot grow (no space for the next step) refuses the record and every later one,
// says why, and keeps what it holds; opened anew with room, it goes on after its last record.
TEST_F(FileMappingStoreTest, ALogThatCannotGrowIsFullUntilOpenedAnew) {
    const auto path = dir.File("nogrowth.log");
    std::vector<Message> written;
    {
        DataLog log(path, kMiB, reporter, {}, 4 * kMiB);
        const FileSizeLimit limit(kMiB);
        ASSERT_TRUE(limit.Set());
        for (std::uint32_t i = 0;; ++i) {
            const Message record = TextOf(1000, i);
            if (log.Put(record) == npos)
                break;
            written.push_back(record);
        }
        EXPECT_EQ(log.Size(), kMiB);
        EXPECT_EQ(log.Put(TextOf(0)), npos);
        const auto reports = reporter->Reports();
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& report) {
            return report.second.find("cannot grow it") != std::string::npos;
        }));
    }
    EXPECT_EQ(std::filesystem::file_size(path), kMiB);
    DataLog log(path, kMiB, reporter, {}, 4 * kMiB);
    EXPECT_EQ(ReadAllRecords(log), written);
    const std::uint64_t end = log.WriteOffset();
    EXPECT_EQ(log.Put(TextOf(2000)), end);
    EXPECT_EQ(log.Size(), 2 * kMiB);
}

TEST_F(FileMappingStoreTest, ReopenFindsTheWriteOffset) {
    const auto path = dir.File("reopen.log");
    std::vector<Message> written;
    {
        DataLog log(path, 64 * 1024, reporter);
        for (std::uint32_t i = 0; i < 50; ++i) {
            written.push_back(Message('A', 0, "TB" + std::to_string(i), i, i, i));
            log.Put(written.back());
        }
    }
    DataLog log(path, 64 * 1024, reporter);
    std::uint64_t end = 0;
    for (const auto& m : written) {
        end += m.PayloadLength() + 6;
    }
    EXPECT_EQ(log.WriteOffset(), end);
    EXPECT_EQ(log.Put(TextOf(3)), end);
    auto all = ReadAllRecords(log);
    ASSERT_EQ(all.size(), 51u);
    all.pop_back();
    EXPECT_EQ(all, written);
    EXPECT_TRUE(reporter->Reports().empty());
}

TEST_F(FileMappingStoreTest, ExactFillReopensFull) {
    const auto path = dir.File("exact.log");
    const std::uint32_t size = 4096;
    {
        DataLog log(path, size, reporter);
        // 4096 = 62 records of 64 bytes (text 32) + one of 128 bytes (text 96).
        for (int i = 0; i < 62; ++i) {
            ASSERT_NE(log.Put(TextOf(32)), npos);
        }
        EXPECT_EQ(log.Put(TextOf(96)), 3968u);
        EXPECT_EQ(log.WriteOffset(), size);
    }
    DataLog log(path, size, reporter);
    EXPECT_EQ(log.WriteOffset(), size);
    EXPECT_EQ(ReadAllRecords(log).size(), 63u);
    EXPECT_EQ(log.Put(TextOf(0)), npos);
}

TEST_F(FileMappingStoreTest, FirstRefusalMakesTheStoreFullUntilReopened) {
    const auto path = dir.File("full.log");
    {
        DataLog log(path, 1024, reporter);
        ASSERT_EQ(log.Put(TextOf(900)), 0u); // 932 bytes
        EXPECT_EQ(log.Put(TextOf(1000)), npos);
        EXPECT_EQ(log.Put(TextOf(10)), npos); // would fit, but the store is full
        EXPECT_GT(log.WriteOffset(), 1024u);
        EXPECT_EQ(ReadAllRecords(log).size(), 1u);
    }
    DataLog log(path, 1024, reporter);
    EXPECT_EQ(log.WriteOffset(), 932u);
    EXPECT_EQ(log.Put(TextOf(10)), 932u); // the rest of the space is usable again
}

TEST_F(FileMappingStoreTest, FullLogIsReportedOnceAndThenEveryThousandRefusals) {
    DataLog log(dir.File("reported.log"), 100, reporter);
    EXPECT_EQ(log.Put(TextOf(200)), npos);
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 1u);
    for (int i = 0; i < 998; ++i) {
        log.Put(TextOf(1));
    }
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 1u);
    log.Put(TextOf(1)); // the 1000th refusal
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 2u);
    EXPECT_EQ(log.Refusals(), 1000u);
    EXPECT_NE(reporter->Reports().front().second.find("is full"), std::string::npos);
}

// A full log under a steady flow: its reports reach the event log a few times a minute, the
// rest only the trace; each one that goes out still counts every refusal.
TEST_F(FileMappingStoreTest, AFullLogIsReportedAFewTimesAMinuteWhateverTheFlow) {
    DataLog log(dir.File("flooded.log"), 100, reporter);
    for (int i = 0; i < 20000; ++i) {
        log.Put(TextOf(200));
    }
    EXPECT_EQ(log.Refusals(), 20000u);
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 3u);
    EXPECT_EQ(reporter->Count(StoreSeverity::trace), 18u);
    EXPECT_NE(reporter->Reports().back().second.find("(20000 refused since it was opened)"),
              std::string::npos);
}

// Damaged bytes hold no record; the records after them are read where they are.
TEST_F(FileMappingStoreTest, DamagedBytesAreSkippedAndTheRecordsAfterThemRead) {
    const auto path = dir.File("damaged.log");
    std::vector<std::uint8_t> bytes =
        store_test::ReadAll(store_test::FixturePath("MVR__20240315.log"));
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        std::vector<std::uint32_t> readable;
    };
    const Case cases[] = {
        {"open mark of the third record", 126 + 4, '[', {0, 65, 175, 221, 272}},
        {"close mark of the second record", 65 + 60, ']', {0, 126, 175, 221, 272}},
        {"length of the first record", 0, 0x3C, {65, 126, 175, 221, 272}},
        {"length pointing past the data", 175, 0xFF, {0, 65, 126, 221, 272}},
        {"open mark of the last record", 272 + 4, '[', {0, 65, 126, 175, 221}},
    };
    const auto positions = [](auto& store) {
        std::vector<std::uint32_t> out;
        for (auto it = store.begin(); it != store.end(); ++it) {
            out.push_back(it.Position());
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = bytes;
        damaged[c.at] = c.value;
        store_test::WriteAll(path, damaged);
        DataLog log(quillion::read_only, path, reporter);
        EXPECT_EQ(positions(log), c.readable);
        mvr4::server::DataLogStreamReader stream(path, reporter);
        EXPECT_EQ(positions(stream), c.readable);
    }
}

TEST_F(FileMappingStoreTest, WriterSavesAndClearsUnreadableBytesAfterTheData) {
    const auto path = dir.File("torn.log");
    auto bytes = store_test::ReadAll(store_test::FixturePath("MVR__20240315.log"));
    bytes[272] = 0; // the last record's length torn by a machine crash
    store_test::WriteAll(path, bytes);
    {
        DataLog log(path, 1024, reporter);
        EXPECT_EQ(log.WriteOffset(), 272u);
        EXPECT_EQ(log.Put(TextOf(5)), 272u);
    }
    const auto saved = store_test::ReadAll(path + ".tail-272");
    ASSERT_EQ(saved.size(), 313u - 272u);
    EXPECT_TRUE(std::equal(saved.begin() + 1, saved.end(), bytes.begin() + 273));
    EXPECT_EQ(reporter->Count(StoreSeverity::warning), 1u);
    const auto after = store_test::ReadAll(path);
    EXPECT_TRUE(std::all_of(after.begin() + 272 + 37, after.end(), [](auto b) { return b == 0; }));
}

TEST_F(FileMappingStoreTest, SecondTearAtTheSameOffsetKeepsTheFirstSave) {
    const auto path = dir.File("torn-twice.log");
    auto bytes = store_test::ReadAll(store_test::FixturePath("MVR__20240315.log"));
    bytes[272] = 0;
    store_test::WriteAll(path, bytes);
    { DataLog log(path, 1024, reporter); }
    const auto first = store_test::ReadAll(path + ".tail-272");
    ASSERT_EQ(first.size(), 313u - 272u);

    // The first append after the reopen is torn again (its length never written).
    auto again = store_test::ReadAll(path);
    std::fill(again.begin() + 272 + 4, again.begin() + 272 + 40, 'y');
    store_test::WriteAll(path, again);
    { DataLog log(path, 1024, reporter); }
    EXPECT_EQ(store_test::ReadAll(path + ".tail-272"), first);
    EXPECT_EQ(store_test::ReadAll(path + ".tail-272.1").size(), 40u);
    EXPECT_EQ(reporter->Count(StoreSeverity::warning), 2u);
}

TEST_F(FileMappingStoreTest, ReadersNeverCreateOrChangeAFile) {
    const auto missing = dir.File("missing.log");
    EXPECT_THROW(DataLog(quillion::read_only, missing, reporter), std::runtime_error);
    mvr4::server::DataLogStreamReader stream(missing, reporter);
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.begin(), stream.end());
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto copy = dir.File("ro.log");
    std::filesystem::copy_file(store_test::FixturePath("MVR__20240315.log"), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read);
    DataLog log(quillion::read_only, copy, reporter);
    const auto errors = reporter->Count(StoreSeverity::error);
    EXPECT_EQ(log.Put(TextOf(3)), npos);
    EXPECT_EQ(reporter->Count(StoreSeverity::error), errors + 1);
    EXPECT_EQ(std::filesystem::file_size(copy), 1024u);
}

TEST_F(FileMappingStoreTest, OpenFailuresThrowTextsNamingTheStepThatFailed) {
    try {
        DataLog log(dir.File("no/such/dir/x.log"), 1024, reporter);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open file.");
    }
    try {
        DataLog log(dir.File("zero.log"), 0, reporter);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot set the size of file.");
    }
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 2u);
}

TEST_F(FileMappingStoreTest, SpaceThatCannotBeReservedFailsTheOpen) {
    // A file-size limit stands in for a full disk: reserving the space fails at open.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto path = dir.File("nospace.log");
    try {
        DataLog log(path, kMiB, reporter);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot set the size of file.");
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(std::filesystem::exists(path)); // no short file left behind
    EXPECT_EQ(reporter->Count(StoreSeverity::error), 1u);
}

TEST_F(FileMappingStoreTest, WriterLockKeepsOtherProcessesAndToolsOut) {
    const auto path = dir.File("locked.log");
    auto log = std::make_unique<DataLog>(path, 4096, reporter);
    log->Put(TextOf(5));
    EXPECT_EQ(quillion::MaintenanceLock::TryAcquire(path).GetStatus(),
              quillion::MaintenanceLock::Status::in_use);

    log.reset();
    // Another holder of the writer's lock (another process's writer) keeps a store out.
    const int other = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_THROW(DataLog(path, 4096, reporter), std::runtime_error);
    ::close(other);

    auto lock = quillion::MaintenanceLock::TryAcquire(path);
    ASSERT_EQ(lock.GetStatus(), quillion::MaintenanceLock::Status::locked);
    EXPECT_TRUE(lock.Truncate(37));
    EXPECT_EQ(std::filesystem::file_size(path), 37u);
}

// Cutting back a file that a reader has mapped would kill the reader (SIGBUS).
TEST_F(FileMappingStoreTest, ReadersKeepMaintenanceOutButNeverAWriter) {
    using quillion::MaintenanceLock;
    const auto path = dir.File("read.log");
    { DataLog(path, 4096, reporter).Put(TextOf(5)); }
    const auto status = [&] { return MaintenanceLock::TryAcquire(path).GetStatus(); };

    auto reader = std::make_unique<DataLog>(quillion::read_only, path, reporter);
    EXPECT_EQ(status(), MaintenanceLock::Status::being_read);
    {
        DataLog writer(path, 4096, reporter); // a reader never fails a writer's open
        EXPECT_EQ(writer.Put(TextOf(5)), 37u);
        EXPECT_EQ(status(), MaintenanceLock::Status::in_use);
    }
    EXPECT_EQ(status(), MaintenanceLock::Status::being_read);
    reader.reset();
    {
        mvr4::server::DataLogStreamReader stream(path, reporter);
        EXPECT_EQ(status(), MaintenanceLock::Status::being_read);
    }
    EXPECT_EQ(status(), MaintenanceLock::Status::locked);
}

TEST_F(FileMappingStoreTest, ReadersWaitForMaintenanceWithABound) {
    using quillion::MaintenanceLock;
    const auto path = dir.File("maintained.log");
    { DataLog(path, 4096, reporter).Put(TextOf(5)); }
    auto lock = std::make_unique<MaintenanceLock>(MaintenanceLock::TryAcquire(path));
    ASSERT_EQ(lock->GetStatus(), MaintenanceLock::Status::locked);
    EXPECT_THROW(DataLog(quillion::read_only, path, reporter), std::runtime_error);
    mvr4::server::DataLogStreamReader refused(path, reporter);
    EXPECT_FALSE(refused.IsOpen());

    // A tool that finishes while a reader waits lets the reader in.
    std::thread tool([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.reset();
    });
    DataLog reader(quillion::read_only, path, reporter);
    tool.join();
    EXPECT_EQ(ReadAllRecords(reader).size(), 1u);
}

TEST_F(FileMappingStoreTest, TwoStoresOfOneFileInOneProcessShareTheEnd) {
    const auto path = dir.File("shared.log");
    DataLog first(path, 4096, reporter);
    EXPECT_EQ(first.Put(TextOf(4)), 0u);
    DataLog second(path, 4096, reporter); // a restart that reopens today's log
    EXPECT_EQ(second.Put(TextOf(4)), 36u);
    EXPECT_EQ(first.Put(TextOf(4)), 72u);
    EXPECT_EQ(ReadAllRecords(second).size(), 3u);
}

} // namespace
