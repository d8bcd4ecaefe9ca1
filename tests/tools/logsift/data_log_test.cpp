// Data log dumps (golden files of a log written by the store's own writer, a hand-built
// file of the oldest record layout) and truncation.
#include "quillion/store/data_log.h"
#include "tests/tools/logsift/logsift_run.h"

#include <gtest/gtest.h>

#include "platform/time/filetime.h"

#include <filesystem>

namespace {

using logsift_test::Bytes;
using logsift_test::ExpectGolden;
using logsift_test::kMs;
using logsift_test::RunLogsift;
using logsift_test::Utc;
using mvr4::server::version_2_0::Message;

// A day's log across the change to summer time (01:00 UTC on 31 March 2024), written by
// the store's writer. A default record stands where a writer that died left a hole.
void WriteDayLog(const std::string& path) {
    // The log file is made at 8192 bytes, and the tests below check that dumping leaves that size
    // alone. t1 lies half an hour before the change and t2 half an hour after it.
    mvr4::server::DataLog log(path, 8192);
    const auto t1 = Utc(2024, 3, 31, 0, 30, 0, 125);
    const auto t2 = Utc(2024, 3, 31, 1, 30, 0, 0);
    log.Put(Message('A', 0, "MB0001XETR000123ORD001BUY 100 ABC", 1, t1, t1 + 40 * kMs));
    log.Put(Message('A', 0, "TB0001XETR000123ORD001 FILLED", 2, t1 + 90 * kMs, t1 + 90 * kMs));
    log.Put(Message{});
    log.Put(Message('?', 1, "CAXETRMARKET OPEN", 3, t2, t2));
    // The two bytes above 0x7F in this text are what the wide-output test looks for as UTF-8.
    log.Put(Message('B', 2, "MC0002XETR\xE9\xE8 cancel", 17, t2 + 5 * kMs, t2 + 25 * kMs));
    log.Put(Message('@', 0, "RO0004000LOGIN", 4, t2 + 999 * kMs, t2 + 999 * kMs));
}

class DataLogDump : public ::testing::Test {
protected:
    void SetUp() override { WriteDayLog(log_); }
    logsift_test::TempDir dir_;
    // Declared after dir_, so dir_ already exists when this initialiser calls File.
    std::string log_ = dir_.File("MVR__20240331.log");
};

TEST_F(DataLogDump, Version2And3MatchTheirGoldenFilesMappedAndOffline) {
    // Each layout is dumped twice, from the mapped file and with -of, and both readings must give
    // the same golden output.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "mapped");
        std::vector<std::string> args{"-i", log_};
        if (offline) {
            args.push_back("-of");
        }
        auto v2 = args;
        v2.insert(v2.end(), {"-v", "2"});
        auto result = RunLogsift(v2);
        EXPECT_EQ(result.exit_code, 0) << result.error;
        ExpectGolden(result.output, "datalog_v2.golden");
        // The filler is no message: one note, no line.
        EXPECT_NE(result.error.find("at offset 126 fills the place of a message"),
                  std::string::npos)
            << result.error;

        auto v3 = args;
        v3.insert(v3.end(), {"-v", "3"});
        result = RunLogsift(v3);
        EXPECT_EQ(result.exit_code, 0) << result.error;
        ExpectGolden(result.output, "datalog_v3.golden");
    }
    // After four dumps the file still has the size its writer gave it.
    const auto before = std::filesystem::file_size(log_);
    EXPECT_EQ(before, 8192u) << "the reader changed the size of the log";
}

TEST(DataLogDumpLive, ReadsALogThatTheGatewayIsWritingWithoutChangingIt) {
    logsift_test::TempDir dir;
    const auto path = dir.File("MVR__20240331.log");
    // The writer stays open for the whole test, so the dump reads a file that is still being
    // written; the second Put after the dump shows the writer goes on, and the size stays 8192.
    mvr4::server::DataLog live(path, 8192);
    live.Put(Message('A', 0, "MB0001", 1, 0, 0));
    const auto result = RunLogsift({"-i", path});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_NE(result.output.find("MSGDATA: MB0001"), std::string::npos) << result.output;
    live.Put(Message('A', 0, "MB0002", 2, 0, 0));
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
}

TEST_F(DataLogDump, WideOutputStoresTheCharactersAsUtf8) {
    const auto out = dir_.File("out.txt");
    const auto result = RunLogsift({"-i", log_, "-wc", "-o", out});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_NE(logsift_test::ReadAll(out).find("MC0002XETR\xC3\xA9\xC3\xA8 cancel"),
              std::string::npos);
}

// A NUL the exchange sent inside a text is stored with it; the dump shows it as "\0" and
// the line goes on to the end of the text, in each layout.
TEST(DataLogDumpNul, ANulInsideATextIsShownEscaped) {
    logsift_test::TempDir dir;
    const auto path = dir.File("MVR__20240331.log");
    {
        mvr4::server::DataLog log(path, 8192);
        // The explicit length of 22 (10 characters, the NUL, 11 more) keeps the NUL and what
        // follows it; a bare literal would end at the NUL.
        log.Put(Message('?', 0, std::string_view("CA0001XETR\0MARKET OPEN", 22), 3, 0, 0));
    }
    for (const char* version : {"2", "3"}) {
        const auto result = RunLogsift({"-i", path, "-v", version});
        EXPECT_EQ(result.exit_code, 0) << result.error;
        EXPECT_NE(result.output.find("MSGDATA: CA0001XETR\\0MARKET OPEN\n"), std::string::npos)
            << version << ": " << result.output;
        // No raw NUL may reach the output in either version.
        EXPECT_EQ(result.output.find('\0'), std::string::npos) << version;
    }
}

TEST_F(DataLogDump, AnOutputThatCannotBeCreatedFailsBeforeReading) {
    // The output path lies in directories that do not exist; the tool must fail with exit code 1
    // before writing anything to standard output.
    const auto result = RunLogsift({"-i", log_, "-o", dir_.File("no/such/dir/out")});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("DumpMvrLogFile(Cannot create the output file: "),
              std::string::npos);
    EXPECT_TRUE(result.output.empty());
}

// Builds the oldest record layout: a user byte, a connection byte, a four-byte reference, a
// four-byte text length, the text, then an eight-byte date only when one is given.
std::string LegacyPayload(char user, std::uint8_t conn, std::uint32_t ref, const std::string& text,
                          std::optional<double> date) {
    Bytes b;
    b.Add(user).Add(conn).Add(ref).Add(static_cast<std::uint32_t>(text.size())).Text(text);
    if (date) {
        b.Add(*date);
    }
    return b.str();
}

TEST(DataLogDumpVersion1, HandBuiltFileMatchesItsGoldenFile) {
    logsift_test::TempDir dir;
    const auto path = dir.File("old.log");
    Bytes file;
    // 14 March 2024 13:45:30.250, a date without its date field (day 0 of the scale), a
    // date within half a millisecond of a whole second, and a text length past the record.
    file.Record(LegacyPayload('A', 0, 7, "MB0001XETR", 45365.573266782407));
    file.Record(LegacyPayload('B', 1, 8, "TB0002", std::nullopt));
    // Adding 0.0000000001 day puts this date about 8.64 microseconds after 12:00:00, well within
    // half a millisecond of the whole second.
    file.Record(LegacyPayload('C', 2, 9, "CA", 45365.5 + 0.0000000001));
    file.Record(Bytes()
                    .Add('D')
                    .Add(std::uint8_t{0})
                    .Add(std::uint32_t{10})
                    .Add(std::uint32_t{500})
                    .Text("TX")
                    .str());
    file.Text(std::string(64, '\0'));
    logsift_test::WriteAll(path, file.str());
    const auto result = RunLogsift({"-i", path, "-v", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    ExpectGolden(result.output, "datalog_v1.golden");
}

class Truncation : public ::testing::Test {
protected:
    logsift_test::TempDir dir_;
    std::string log_ = dir_.File("MVR__20240331.log");
};

TEST_F(Truncation, CutsAfterTheLastValidRecordAndKeepsEveryMessage) {
    WriteDayLog(log_);
    auto garbage = logsift_test::ReadAll(log_);
    // The offset just past the sixth record; truncation must cut the file back to exactly this
    // size.
    const std::size_t end = 65 + 61 + 32 + 49 + 51 + 46; // the six records
    // The explicit length 5 keeps the three NULs; the five bytes overwrite the start of the unused
    // space with something that is no valid record.
    garbage.replace(end, 5, "\x07\0\0\0X", 5);
    logsift_test::WriteAll(log_, garbage);

    const auto result = RunLogsift({"-i", log_, "-tr"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(std::filesystem::file_size(log_), end);
    // A dump after cutting must still find the text of the last message.
    const auto dump = RunLogsift({"-i", log_});
    EXPECT_NE(dump.output.find("RO0004000LOGIN"), std::string::npos) << dump.output;
}

TEST_F(Truncation, CrossesAHoleThatRecordsFollow) {
    // A writer that died after writing its length and before its opening mark.
    Bytes file;
    file.Record(std::string(30, 'x'));
    // The hole is a length word of 30 and 32 zero bytes, 36 bytes in all, the same span as a
    // framed 30-byte record (4 + 1 + 30 + 1), so the valid record after it starts where the next
    // record would.
    const std::string hole = Bytes().Add(std::uint32_t{30}).str() + std::string(32, '\0');
    const std::string after = Bytes().Record(std::string(30, 'y')).str();
    const std::string bytes = file.str() + hole + after + std::string(100, '\0');
    logsift_test::WriteAll(log_, bytes);
    const auto result = RunLogsift({"-i", log_, "-tr"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    // Only the 100 trailing zero bytes go: 36 + 36 + 36 = 108 bytes remain, the 'y' record after
    // the hole included.
    EXPECT_EQ(std::filesystem::file_size(log_), bytes.size() - 100);
}

TEST_F(Truncation, RefusesALogThatTheGatewayHoldsAndAMissingFile) {
    {
        // The writer is still open inside this block, so -tr must refuse and leave the 8192-byte
        // file as it is; the block ends before the missing-file case.
        mvr4::server::DataLog live(log_, 8192);
        live.Put(Message('A', 0, "MB0001", 1, 0, 0));
        const auto result = RunLogsift({"-i", log_, "-tr"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.error.find("the gateway has the file open"), std::string::npos)
            << result.error;
        EXPECT_EQ(std::filesystem::file_size(log_), 8192u);
    }
    const auto missing = dir_.File("missing.log");
    const auto result = RunLogsift({"-i", missing, "-tr"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("cannot open the file"), std::string::npos) << result.error;
    // Refusing a missing file must not create it.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(Truncation, RefusesALogThatAReaderHolds) {
    WriteDayLog(log_);
    // A stream reader holding the file open is enough for -tr to refuse.
    mvr4::server::DataLogStreamReader reader(log_);
    ASSERT_TRUE(reader.IsOpen());
    const auto result = RunLogsift({"-i", log_, "-tr"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("a reader has the file open"), std::string::npos) << result.error;
}

} // namespace
