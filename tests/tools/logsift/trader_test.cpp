// Trader log dumps (a hand-built file of the older layout; a message log written through the
// store) and FIX sequence-number files, for one log and for each scheduler in the registry.
#include "platform/text/convert.h"
#include "platform/time/date_format.h"
#include "quillion/store/file_mapping_store.h"
#include "tests/tools/logsift/logsift_run.h"
#include "tools/logsift/trader_log.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using logsift_test::Bytes;
using logsift_test::ReadAll;
using logsift_test::RunLogsift;

// Each record is a 32-bit word with the type in its low half and the direction in its high half,
// then eight fixed 16-bit values shared by all records. A zero 32-bit word and a 16-bit count of
// UTF-16 units follow, and then the units. "SCHED_INIT" is 10 units, so its record is 4 + 16 + 4 +
// 2 + 20 = 46 bytes.
void AddLegacy(Bytes& b, std::uint16_t type, std::uint16_t direction, const std::u16string& text) {
    b.Add(static_cast<std::uint32_t>(type | direction << 16));
    for (const std::uint16_t v : {2024, 3, 4, 14, 13, 45, 30, 250}) {
        b.Add(v);
    }
    b.Add(std::uint32_t{0}).Add(static_cast<std::uint16_t>(text.size()));
    for (const char16_t c : text) {
        b.Add(c);
    }
}

// Four records and a header that counts five.
std::string LegacyLog() {
    Bytes b;
    // A header of three 32-bit words, the first of them 5.
    b.Add(std::uint32_t{5}).Add(std::uint32_t{1}).Add(std::uint32_t{1});
    AddLegacy(b, 3, 4,
              u"8=FIX.4.4\x01"
              u"34=1\x01"
              u"35=A\x01");
    // A type 1 record whose text is not a FIX message.
    AddLegacy(b, 1, 2, u"SCHED_INIT");
    // The é checks that a non-ASCII unit comes through the dump.
    AddLegacy(b, 12, 4,
              u"8=FIX.4.4\x01"
              u"34=5\x01"
              u"35=D\x01"
              u"11=\u00e9A1\x01");
    AddLegacy(b, 18, 8,
              u"8=FIX.4.4\x01"
              u"34=7\x01"
              u"35=8\x01");
    // A second record of direction 8, carrying 34=0 after 34=7. The expected "7 : 5" below shows
    // that this zero does not replace the 7.
    AddLegacy(b, 18, 8,
              u"8=FIX.4.4\x01"
              u"34=0\x01"
              u"35=8\x01");
    return b.str();
}

TEST(TraderLogVersion1, DumpMatchesItsGoldenFileAndTheFilterDropsInternalRecords) {
    logsift_test::TempDir dir;
    const auto path = dir.File("S1_20240314.log");
    // The file is one byte short of the built log, so its last record is cut off, yet the dump
    // still succeeds.
    logsift_test::WriteAll(path, LegacyLog().substr(0, LegacyLog().size() - 1));
    auto result = RunLogsift({"-i", path, "-fl", "-v", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    logsift_test::ExpectGolden(result.output, "trader_v1.golden");
    // -id leaves out the record labelled INIT_DIR and keeps the order labelled
    // (IN_DIR,ORDER_SINGLE).
    result = RunLogsift({"-i", path, "-fl", "-v", "1", "-id"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.output.find("INIT_DIR"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(IN_DIR,ORDER_SINGLE)"), std::string::npos);
}

constexpr std::uint64_t kTime = 133548912000000000ULL; // 14 March 2024 12:00 UTC

TEST(TraderLogVersion2, DumpMatchesItsGoldenFile) {
    logsift_test::TempDir dir;
    const auto path = dir.File("S1_20240314.log");
    {
        using logsift::TraderRecord;
        // The store is 8192 bytes and is closed at the end of this block, before logsift opens the
        // file.
        quillion::FileMappingStore<TraderRecord> log(path, 8192);
        log.Put(TraderRecord::Make(-1, 2, 12, 7, kTime,
                                   "8=FIX.4.4\x01"
                                   "9=12\x01"
                                   "35=D\x01"
                                   "49=A\x01"
                                   "34=7\x01"
                                   "52=X\x01"));
        log.Put(TraderRecord::Make(0, 4, 18, 3, kTime + 1230000,
                                   "8=FIX.4.4\x01"
                                   "34=3\x01"
                                   "10007=TB0001\x01"));
        log.Put(TraderRecord::Make(0, 4, 16, 0, kTime, "5590=E\x01"));
        log.Put(TraderRecord::Make(1, 1, 5, 0, kTime, "35=0\x01"));
        // A data field whose value holds what looks like a sequence number field.
        log.Put(TraderRecord::Make(2, 4, 30, 9, kTime,
                                   "212=8\x01"
                                   "213=a\x01"
                                   "34=1\x01"
                                   "b\x01"
                                   "34=9\x01"
                                   "35=DC\x01"));
    }
    auto result = RunLogsift({"-i", path, "-fl", "-v", "2"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    logsift_test::ExpectGolden(result.output, "trader_v2.golden");
    result = RunLogsift({"-i", path, "-fl", "-v", "2", "-id"});
    // -id leaves out the records labelled SELF_DIR.
    EXPECT_EQ(result.output.find("SELF_DIR"), std::string::npos) << result.output;
    // The size stays 8192, so the dump did not grow the mapped file.
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);

    const auto missing = dir.File("missing.log");
    result = RunLogsift({"-i", missing, "-fl", "-v", "2"});
    EXPECT_EQ(result.exit_code, 1);
    // A missing input fails and is not created.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(TraderLogText, PutsTheMsgTypeAndSequenceNumberFirst) {
    using logsift::RearrangeTraderText;
    // 35 comes first and 34 second; the other fields keep their order, and each \x01 becomes '#'.
    EXPECT_EQ(RearrangeTraderText("8=FIX.4.4\x01"
                                  "9=12\x01"
                                  "35=D\x01"
                                  "49=A\x01"
                                  "34=7\x01"
                                  "52=X\x01",
                                  12),
              "35=D#34=7#8=FIX.4.4#9=12#49=A#52=X#");
    // A text with no 35 field gets "35=?" for type 16.
    EXPECT_EQ(RearrangeTraderText("49=A\x01", 16), "35=?#49=A#");
    EXPECT_EQ(RearrangeTraderText("35=D\x01"
                                  "49=A\x01",
                                  12),
              "35=D#49=A#");
    // For type 18, a missing 35 field is given as 35=8.
    EXPECT_EQ(RearrangeTraderText("8=X\x01"
                                  "34=2\x01"
                                  "49=A\x01",
                                  18),
              "35=8#34=2#8=X#49=A#");
    // An existing 35 is kept as it is and moved before the 34.
    EXPECT_EQ(RearrangeTraderText("34=4\x01"
                                  "35=0\x01",
                                  5),
              "35=0#34=4#");
}

TEST(TraderLogText, ReadsTheFirstSequenceNumberField) {
    using logsift::SequenceNumberOf;
    // Only the first 34 field counts, so 12 and not 13.
    EXPECT_EQ(SequenceNumberOf(u"8=F\x01"
                               u"34=12\x01"
                               u"34=13\x01"),
              12u);
    EXPECT_EQ(SequenceNumberOf(u"\x01"
                               u"34=1"),
              0u); // shorter than seven units
    // The field is read up to its \x01, and the "9" after it is ignored.
    EXPECT_EQ(SequenceNumberOf(u"\x01"
                               u"34=1\x01"
                               u"9"),
              1u);
    // No 34 field gives 0.
    EXPECT_EQ(SequenceNumberOf(u"8=FIX\x01"
                               u"35=A\x01"),
              0u);
}

TEST(SequenceFiles, OneLogGivesTheLastNumbersOfEachDirection) {
    logsift_test::TempDir dir;
    logsift_test::WriteAll(dir.File("S1.log"), LegacyLog());
    auto result = RunLogsift({"-a", "-f", "S1.log", "-d", dir.Path().string(), "-v", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    // The file is named after the log file, and holds 7 from the direction 8 records and 5 from
    // the direction 4 record.
    EXPECT_EQ(ReadAll(dir.File("FIX.4.4-vyne-S1.log.seqnums")), "7 : 5");

    // Twelve zero bytes give a header with no records, so both numbers are 0.
    logsift_test::WriteAll(dir.File("empty.log"), std::string(12, '\0'));
    result = RunLogsift({"-a", "-f", "empty.log", "-d", dir.Path().string(), "-v", "1"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(ReadAll(dir.File("FIX.4.4-vyne-empty.log.seqnums")), "0 : 0");

    // A file name that climbs out of -d is refused, with exit code 1.
    result = RunLogsift({"-a", "-f", "../S1.log", "-d", dir.Path().string(), "-v", "1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("would lead out of the directory"), std::string::npos);

    // A sequence file that cannot be created is reported.
    std::filesystem::create_directory(dir.File("FIX.4.4-vyne-S1.log.seqnums.tmp"));
    std::filesystem::remove(dir.File("FIX.4.4-vyne-S1.log.seqnums"));
    std::filesystem::create_directory(dir.File("FIX.4.4-vyne-S1.log.seqnums"));
    result = RunLogsift({"-a", "-f", "S1.log", "-d", dir.Path().string(), "-v", "1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("Cannot create the sequence file"), std::string::npos)
        << result.error;
}

class RegistrySequenceFiles : public ::testing::Test {
protected:
    // The log names carry today's date, so TZ is pinned and today_ is taken after it.
    void SetUp() override {
        ::setenv("TZ", logsift_test::kZone, 1);
        ::tzset();
        today_ = mvr::text::Narrow(mvr::time::TodayYyyyMmDd());
        std::filesystem::create_directories(dir_.File("logs"));
        std::filesystem::create_directories(dir_.File("logs2"));
        std::filesystem::create_directories(dir_.File("seq"));
        // S1's log is in logs and S3's is in logs2; each is the legacy log, so each should give "7
        // : 5".
        logsift_test::WriteAll(dir_.File("logs/S1_" + today_ + ".log"), LegacyLog());
        logsift_test::WriteAll(dir_.File("logs2/S3_" + today_ + ".log"), LegacyLog());
    }
    std::string Registry(const std::string& extra) const {
        const auto key = std::string("[HKEY_LOCAL_MACHINE\\Software\\Zarix\\QSV_Service");
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
        // S1 names its LogDirectory directly under its own Trader key.
        text += key + "\\Schedulers\\S1]\r\n\"Active\"=dword:00000001\r\n\r\n";
        text += key + "\\Schedulers\\S1\\Trader]\r\n\"LogDirectory\"=\"" + dir_.File("logs") +
                "\"\r\n\r\n";
        // S2 is inactive, so no file is expected for it.
        text += key + "\\Schedulers\\S2]\r\n\"Active\"=dword:00000000\r\n\r\n";
        text += key + "\\Schedulers\\S3]\r\n\"Active\"=dword:00000001\r\n\r\n";
        // S3 names a trader by CLSID, and its LogDirectory is found under Traders, ending in a
        // slash.
        text += key + "\\Schedulers\\S3\\Trader]\r\n\"CLSID\"=\"{1234}\"\r\n\r\n";
        text +=
            key + "\\Traders\\{1234}]\r\n\"LogDirectory\"=\"" + dir_.File("logs2") + "/\"\r\n\r\n";
        // extra is appended after the base keys, so a test can add schedulers.
        return text + extra;
    }
    mvr::process::Result Run(const std::string& registry) {
        logsift_test::WriteAll(dir_.File("registry.reg"), registry);
        // No -f is given, so the schedulers come from the registry file that MVR_REGISTRY names.
        return RunLogsift({"-a", "-d", dir_.File("seq"), "-v", "1"},
                          {{"MVR_REGISTRY", dir_.File("registry.reg")}});
    }
    logsift_test::TempDir dir_;
    std::string today_;
};

TEST_F(RegistrySequenceFiles, WritesAFileForEachActiveScheduler) {
    const auto result = Run(Registry(""));
    EXPECT_EQ(result.exit_code, 0) << result.error;
    // In registry mode the file is named after the scheduler rather than a log file.
    EXPECT_EQ(ReadAll(dir_.File("seq/FIX.4.4-vyne-S1.seqnums")), "7 : 5");
    EXPECT_EQ(ReadAll(dir_.File("seq/FIX.4.4-vyne-S3.seqnums")), "7 : 5");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("seq/FIX.4.4-vyne-S2.seqnums")));
    // The progress line gives the full log path and ends in "\r\n".
    EXPECT_NE(result.output.find("Processing Trader Log File: " + dir_.File("logs") + "/S1_" +
                                 today_ + ".log\r\n"),
              std::string::npos)
        << result.output;
}

TEST_F(RegistrySequenceFiles, ReportsWhatItCannotDoAndGoesOnWhereItCan) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Zarix\\QSV_Service\\Schedulers\\";
    // A name that would lead the sequence file elsewhere is refused; the others are written.
    auto result = Run(Registry(key + "S..4]\r\n\"Active\"=dword:00000001\r\n\r\n" + key +
                               "S..4\\Trader]\r\n\"LogDirectory\"=\"/tmp/\"\r\n\r\n"));
    // The refused name makes the run fail, yet S1's file is still written.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.error.find("The scheduler name S..4 would lead out"), std::string::npos)
        << result.error;
    EXPECT_EQ(ReadAll(dir_.File("seq/FIX.4.4-vyne-S1.seqnums")), "7 : 5");

    // A scheduler without Active is a registry error that ends the job.
    result = Run(Registry(key + "S9]\r\n\"Other\"=dword:00000001\r\n\r\n"));
    EXPECT_EQ(result.exit_code, 1);
    // Unlike the refused name, a missing Active value stops the whole job.
    EXPECT_NE(result.error.find("Registry Error: 2, Section/Key: S9\\Active"), std::string::npos)
        << result.error;

    // Version 2 logs hold no numbers: the registry is walked and no file is written.
    std::filesystem::remove_all(dir_.File("seq"));
    std::filesystem::create_directories(dir_.File("seq"));
    logsift_test::WriteAll(dir_.File("registry.reg"), Registry(""));
    result = RunLogsift({"-a", "-d", dir_.File("seq"), "-v", "2"},
                        {{"MVR_REGISTRY", dir_.File("registry.reg")}});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.File("seq")));
}

} // namespace
