// Proxy log dumps of tiny hand-built files: both packings of the info word, every class of
// counter, and the ways a file ends early or holds what no proxy log may hold.
#include "tests/tools/logsift/logsift_run.h"
#include "tools/logsift/proxy_dump.h"

#include <gtest/gtest.h>

namespace {

using logsift_test::Bytes;
using logsift_test::RunLogsift;

// Packs the wide form: bit 31 set as its mark, user in bits 0-4, connection from bit 5, length
// from bit 8 and kind from bit 23; Wide(3, 0, 6, 1) is 0x80800603. Fields are not masked, so an
// oversized value spills into the next field.
std::uint32_t Wide(std::uint32_t user, std::uint32_t conn, std::size_t len, std::uint32_t kind) {
    return 0x80000000u | user | conn << 5 | static_cast<std::uint32_t>(len) << 8 | kind << 23;
}
// Packs the narrow form with bit 31 clear: user in bits 0-11, connection in 12-14, length in 15-24
// and kind from bit 25, so a kind of 64 or more would reach bit 31.
std::uint32_t Narrow(std::uint32_t user, std::uint32_t conn, std::size_t len, std::uint32_t kind) {
    return user | conn << 12 | static_cast<std::uint32_t>(len) << 15 | kind << 25;
}

// Each record is a date, the info word, a fixed four-byte word and the data: 16 bytes before the
// data.
void AddRecord(Bytes& b, double date, std::uint32_t info, const std::string& data) {
    b.Add(date).Add(info).Add(std::uint32_t{77}).Text(data);
}

// The header is eight four-byte words, 32 bytes, holding the five given counts among three fixed
// words.
Bytes Header(std::uint32_t kov_out, std::uint32_t kov_in, std::uint32_t ora_out,
             std::uint32_t ora_in, std::uint32_t users) {
    Bytes b;
    b.Add(kov_out).Add(kov_in).Add(std::uint32_t{900}).Add(ora_out).Add(ora_in);
    b.Add(std::uint32_t{901}).Add(users).Add(std::uint32_t{3});
    return b;
}

constexpr double kDate = 45365.573266782407; // 14 March 2024 13:45:30.250

TEST(ProxyDump, HandBuiltFileMatchesItsGoldenFile) {
    logsift_test::TempDir dir;
    const auto path = dir.File("proxy.log");
    // A KOV outgoing value of 1 stands for two messages.
    Bytes b = Header(1, 1, 0, 1, 1);
    AddRecord(b, kDate, Wide(3, 0, 6, 1), "MB0001");
    AddRecord(b, kDate + 1.0 / 86400, Narrow(1234, 0, 6, 2), "MC0002");
    AddRecord(b, kDate, Wide(3, 0, 6, 8), "TB0001");
    AddRecord(b, kDate, Narrow(5, 2, 6, 8), "TB0002"); // any connection but 0 is ORA
    AddRecord(b, kDate, Narrow(7, 0, 4, 39), "UR01");
    logsift_test::WriteAll(path, b.str());
    const auto result = RunLogsift({"-i", path, "-px"});
    EXPECT_EQ(result.exit_code, 0) << result.error;
    EXPECT_EQ(result.error, "");
    logsift_test::ExpectGolden(result.output, "proxy.golden");
}

struct EndRow {
    const char* name;
    std::string bytes;
    int exit_code;
    const char* error;
    std::size_t lines; // record lines printed
};

std::vector<EndRow> EndRows() {
    Bytes illegal = Header(0, 2, 0, 0, 0);
    AddRecord(illegal, kDate, Wide(1, 0, 2, 8), "TB");
    AddRecord(illegal, kDate, Wide(1, 0, 2, 5), "XX");
    // Three incoming records are counted but only one is written, so reading stops at offset 50:
    // 32 header bytes plus 16 + 2 for that one record, where the second record, index 1, would
    // begin.
    Bytes short_file = Header(0, 3, 0, 0, 0);
    AddRecord(short_file, kDate, Wide(1, 0, 2, 8), "TB");
    Bytes long_data = Header(0, 1, 0, 0, 0);
    // 600 fits the narrow form's ten-bit length but is more than any message may hold.
    AddRecord(long_data, kDate, Narrow(1, 0, 600, 8), std::string(600, 'T'));
    Bytes cut_data = Header(0, 1, 0, 0, 0);
    // The info word claims 20 bytes of data, but only 2 follow.
    AddRecord(cut_data, kDate, Wide(1, 0, 20, 8), "TB");
    return {
        {"empty header", Header(0, 0, 0, 0, 0).str(), 0, "", 0},
        {"illegal kind", illegal.str(), 1, "Illegal Message type. Message: XX", 1},
        {"fewer records than counted", short_file.str(), 0,
         "Cannot read the message's global logged date. Offset: 50, Idx: 1", 1},
        {"data longer than any message", long_data.str(), 1, "Illegal data length 600", 0},
        {"data cut short", cut_data.str(), 0, "Cannot read the message's data", 0},
        {"header cut short", std::string(10, '\0'), 1,
         "Cannot read the last sequence number: CID=0x0", 0},
    };
}

TEST(ProxyDump, EndsAtTheFirstRecordItCannotTake) {
    logsift_test::TempDir dir;
    for (const auto& row : EndRows()) {
        SCOPED_TRACE(row.name);
        const auto path = dir.File("proxy.log");
        logsift_test::WriteAll(path, row.bytes);
        const auto result = RunLogsift({"-i", path, "-px"});
        EXPECT_EQ(result.exit_code, row.exit_code) << result.error;
        EXPECT_NE(result.error.find(row.error), std::string::npos) << result.error;
        std::size_t lines = 0;
        // Counts record lines by their "CONID:" label; stepping one past each match keeps a match
        // from being counted twice.
        for (std::size_t at = 0; (at = result.output.find("CONID:", at)) != std::string::npos;
             ++at) {
            ++lines;
        }
        EXPECT_EQ(lines, row.lines) << result.output;
    }
    const auto missing = dir.File("missing.log");
    const auto result = RunLogsift({"-i", missing, "-px"});
    EXPECT_EQ(result.exit_code, 1);
    // A missing input fails with exit code 1 and is not created.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ProxyDump, UnpacksBothFormsOfTheInfoWord) {
    // Each field gets its largest value in both forms, so a field that bleeds into its neighbour
    // shows up as a wrong value.
    const auto a = logsift::UnpackProxyInfo(Wide(31, 7, 0x7FFF, 31));
    EXPECT_EQ(a.user_id, 31u);
    EXPECT_EQ(a.connection_id, 7u);
    EXPECT_EQ(a.data_length, 0x7FFFu);
    EXPECT_EQ(a.kind, 31);
    const auto b = logsift::UnpackProxyInfo(Narrow(0xFFF, 7, 0x3FF, 63));
    EXPECT_EQ(b.user_id, 0xFFFu);
    EXPECT_EQ(b.connection_id, 7u);
    EXPECT_EQ(b.data_length, 0x3FFu);
    EXPECT_EQ(b.kind, 63);
}

} // namespace
