/*
 * Checks the stream reader against the mapped DataLog on the same fixture: it must yield the same
 * records and give the same answers for offsets past the data. Its buffer starts at 2048 bytes and
 * grows only for a real frame, and a record cut by the file's end is not read. It also checks that
 * DataLogFileName joins the directory and MVR__<date>.log only for eight-digit dates, and that a
 * reader on the empty name is simply not open.
 */
#include "quillion/store/data_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

using mvr4::server::DataLog;
using mvr4::server::DataLogStreamReader;
using mvr4::server::version_2_0::Message;
using store_test::TempDir;

namespace {

// Collects the records of one iterator walk, in order, so a whole walk can be compared with a
// vector.
std::vector<Message> Walk(DataLogStreamReader& reader) {
    std::vector<Message> records;
    for (auto it = reader.begin(); it != reader.end(); ++it) {
        records.push_back(*it);
    }
    return records;
}

TEST(FileStreamStore, ReadsTheSameRecordsAsTheMappedStore) {
    const auto fixture = store_test::FixturePath("MVR__20240315.log");
    DataLogStreamReader stream(fixture);
    DataLog mapped(quillion::read_only, fixture);
    std::vector<Message> expected(mapped.begin(), mapped.end());
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(Walk(stream), expected);
    // The record at 221 is 51 bytes long, so the sixth and last record starts at 272 (221 + 51),
    // and NextRecord finds none after it. An npos offset also gives npos.
    EXPECT_EQ(stream.NextRecord(272), DataLogStreamReader::npos);
    EXPECT_EQ(stream.NextRecord(DataLogStreamReader::npos), DataLogStreamReader::npos);
    Message m;
    EXPECT_EQ(stream.ReadRecord(221, m), 51u);
    EXPECT_EQ(m.Reference(), 17u);
    // One byte into a record no frame starts, so ReadRecord returns 0 rather than a size.
    EXPECT_EQ(stream.ReadRecord(222, m), 0u);
    EXPECT_EQ(stream.ReadRecord(313, m), 0u); // zeros after the data
}

TEST(FileStreamStore, BufferGrowsToTwiceTheRecordInWholeBlocks) {
    TempDir dir;
    const auto path = dir.File("big.log");
    // The payload is 26 fixed bytes plus 2974 of text, 3000 in all, more than the first 2048-byte
    // buffer holds.
    const Message big('A', 0, std::string(3000 - 26, 'z'), 1, 2, 3);
    {
        DataLog log(path, 16 * 1024);
        log.Put(Message('A', 0, "MB", 0, 0, 0));
        log.Put(big);
    }
    DataLogStreamReader stream(path);
    EXPECT_EQ(stream.BufferCapacity(), 2048u);
    const auto records = Walk(stream);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], big);
    // Twice the record is a little over 6000 bytes, which rounds up to three 2048-byte blocks:
    // 6144.
    EXPECT_EQ(stream.BufferCapacity(), 6144u);
}

TEST(FileStreamStore, RecordCutByTheEndOfTheFileIsNotRead) {
    TempDir dir;
    const auto path = dir.File("cut.log");
    auto bytes = store_test::ReadAll(store_test::FixturePath("MVR__20240315.log"));
    bytes.resize(300); // inside the last record
    store_test::WriteAll(path, bytes);
    DataLogStreamReader stream(path);
    // The sixth record, which starts at 272, is cut, so only the five whole records before it are
    // walked.
    EXPECT_EQ(Walk(stream).size(), 5u);
    Message m;
    EXPECT_EQ(stream.ReadRecord(272, m), 0u);
}

// Inside a record, four text bytes can read as a length of megabytes: the reader must see
// that no frame lies there before it grows its buffer.
TEST(FileStreamStore, OffsetInsideARecordNeverGrowsTheBuffer) {
    TempDir dir;
    const auto path = dir.File("inside.log");
    const std::uint32_t claimed = 3'000'000; // below the file's size
    std::string text = "TB";
    text.append(reinterpret_cast<const char*>(&claimed), 4);
    text += "(no frame here";
    {
        // A 4 MiB log keeps the claimed length inside the file, so only the missing frame can
        // refuse it, not the file's end.
        DataLog log(path, 4 * 1024 * 1024);
        ASSERT_EQ(log.Put(Message('A', 0, text, 1, 2, 3)), 0u);
    }
    DataLogStreamReader stream(path);
    Message m;
    const std::uint32_t inside = 5 + 10 + 2; // frame head, payload fields, "TB"
    EXPECT_EQ(stream.ReadRecord(inside, m), 0u);
    // Still the starting 2048 bytes: neither call grew the buffer for the claimed length.
    EXPECT_EQ(stream.BufferCapacity(), 2048u);
    EXPECT_EQ(stream.NextRecord(inside), DataLogStreamReader::npos);
    EXPECT_EQ(stream.BufferCapacity(), 2048u);
}

} // namespace

namespace {

TEST(DataLogFileName, DirectoryThenMvrDateLog) {
    EXPECT_EQ(mvr4::server::DataLogFileName("/var/log/mvr/", "20240315"),
              "/var/log/mvr/MVR__20240315.log");
    const std::string long_dir(300, 'd');
    // A 300-character directory yields a 259-character name, not one that grows with the
    // directory.
    EXPECT_EQ(mvr4::server::DataLogFileName(long_dir, "20240315").size(), 259u);
}

TEST(DataLogFileName, DateThatIsNotEightDigitsNamesNoFile) {
    // A client's date must never lead the name out of the log directory.
    for (const char* date : {"20240101/../../secret", "20240/..", "2024031", "202403150",
                             "2024-3-1", "", "2024031\\"}) {
        EXPECT_EQ(mvr4::server::DataLogFileName("/var/log/mvr/", date), "") << date;
    }
    // The empty name reads as a day without messages.
    DataLogStreamReader reader(mvr4::server::DataLogFileName("/tmp/", "20/../.."));
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.begin(), reader.end());
}

} // namespace
