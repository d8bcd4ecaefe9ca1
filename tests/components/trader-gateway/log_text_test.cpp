// The trader log's record bytes and the tag=value text read back from it.
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/trader_log.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace mvr::trader {
namespace {

TEST(TraderLogRecord, IsWrittenByteForByte) {
    TraderLogRecord r;
    r.connection = 0xFFFF;
    r.kind = 2;
    r.type = 12;
    r.seq = 7;
    r.value = 0x01020304;
    r.create_time = 0x1112131415161718ull;
    r.transmit_time = 0x2122232425262728ull;
    r.text = "35=D\x01"
             "11=A1\x01"
             "38=100\x01";
    ASSERT_EQ(r.text.size(), 18u);
    // 38 bytes of fixed head plus the 18 bytes of text: 2 + 4 + 4 + 4 + 4 + 8 + 8 + 4 = 38.
    ASSERT_EQ(r.PayloadLength(), 56u);
    std::vector<std::uint8_t> bytes(56);
    ASSERT_EQ(r.WritePayload(bytes), 56u);
    // Every field is written least significant byte first, which the distinct byte in each
    // position of the test values makes visible.
    const std::vector<std::uint8_t> head{
        0xFF, 0xFF,                                     // connection
        2,    0,    0,    0,                            // kind
        12,   0,    0,    0,                            // type
        7,    0,    0,    0,                            // MsgSeqNum
        4,    3,    2,    1,                            // value
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, // create time
        0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, // transmit time
        18,   0,    0,    0,                            // text length
    };
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 38), head);
    EXPECT_EQ(std::string(bytes.begin() + 38, bytes.end()), r.text);

    TraderLogRecord back;
    // Reading the written bytes back gives the same fields.
    back.ReadPayload(bytes);
    EXPECT_EQ(back.connection, r.connection);
    EXPECT_EQ(back.value, r.value);
    EXPECT_EQ(back.transmit_time, r.transmit_time);
    EXPECT_EQ(back.text, r.text);
}

TEST(TraderLogRecord, TakesUpTextPlus44BytesInTheFile) {
    test::TempDir dir("trader-log");
    const std::string path = (dir.Path() / "S1_20260101.log").string();
    {
        // The block scope closes the store before the file is read, so everything Put wrote is in
        // the file.
        const auto store = OpenTraderLog(path, 1 << 20, {});
        TraderLogRecord r;
        r.kind = 4;
        r.text = "35=D\x01"
                 "11=A1\x01"
                 "38=100\x01";
        EXPECT_EQ(store->Put(r), 0u);
        // Put returns where a record starts: each takes a 4-byte length, '(' then the 56-byte
        // payload then ')', so 62 bytes, and the second starts at 62.
        EXPECT_EQ(store->Put(r), 62u);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 124u);
    // The length prefix 0x38 is 56, the payload alone; the brackets and the prefix are not
    // counted.
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x38\0\0\0(", 5));
    // The first record closes at 4 + 1 + 56 = 61, and the second opens at 62 + 4 = 66.
    EXPECT_EQ(bytes[61], ')');
    EXPECT_EQ(bytes[66], '(');
    EXPECT_EQ(bytes[124], '\0');
}

TEST(LogText, DataFieldsAreReadByTheirLength) {
    std::vector<LogField> fields;
    ASSERT_TRUE(ParseLogText("35=D\x01"
                             "95=5\x01"
                             "96=a\x01"
                             "b=c\x01"
                             "58=x\x01",
                             fields));
    // 95=5 gives the length of 96's value, so the 5 bytes "a", SOH, "b=c" are read as data: four
    // fields, not five.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[2].tag, 96);
    EXPECT_EQ(fields[2].value, "a\x01"
                               "b=c");
    EXPECT_EQ(*FindLogField(fields, 58), "x");
}

TEST(LogText, BrokenTextsAreRefused) {
    // A missing tag, tag 0, a six-digit tag, no '=' and no closing SOH each make the whole text
    // fail.
    for (const char* broken : {"=5\x01", "0=5\x01", "123456=5\x01", "35D\x01", "35=D"}) {
        std::vector<LogField> fields;
        EXPECT_FALSE(ParseLogText(broken, fields)) << broken;
    }
    std::vector<LogField> fields;
    // An empty text is not an error and gives no fields.
    EXPECT_TRUE(ParseLogText("", fields));
    EXPECT_TRUE(fields.empty());
}

} // namespace
} // namespace mvr::trader
