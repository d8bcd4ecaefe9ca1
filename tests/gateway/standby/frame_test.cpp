#include "gateway/standby/replication_frame.h"

#include <gtest/gtest.h>

namespace mvr4::server::backup {
namespace {

TEST(ReplicationFrame, HeaderIsLittleEndianAndTheTextFollowsWithoutTerminator) {
    FrameHeader header;
    header.user_id = 'B';
    header.connection_id = 2;
    header.index = 0x01020304;
    header.reference = 0x80000010;
    header.creation_time = 0x1122334455667788ULL;
    header.transmission_time = 0x0102030405060708ULL;
    const std::string frame = EncodeFrame(header, "MBxyz");
    const std::string expected("\x05\x00"
                               "B\x02"
                               "\x04\x03\x02\x01"
                               "\x10\x00\x00\x80"
                               "\x88\x77\x66\x55\x44\x33\x22\x11"
                               "\x08\x07\x06\x05\x04\x03\x02\x01"
                               "MBxyz",
                               33);
    EXPECT_EQ(frame, expected);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    const FrameHeader read =
        DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize>(bytes, kFrameHeaderSize));
    EXPECT_EQ(read.text_length, 5);
    EXPECT_EQ(read.user_id, 'B');
    EXPECT_EQ(read.connection_id, 2);
    EXPECT_EQ(read.index, header.index);
    EXPECT_EQ(read.reference, header.reference);
    EXPECT_EQ(read.creation_time, header.creation_time);
    EXPECT_EQ(read.transmission_time, header.transmission_time);
}

TEST(ReplicationFrame, AnEmptyTextIsAHeaderAlone) {
    EXPECT_EQ(EncodeFrame(FrameHeader{}, "").size(), kFrameHeaderSize);
}

TEST(ReplicationFrame, TheCountIsFourLittleEndianBytes) {
    const auto bytes = EncodeCount(120);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x78, 0, 0, 0}));
    EXPECT_EQ(DecodeCount(EncodeCount(0xDEADBEEF)), 0xDEADBEEFu);
}

} // namespace
} // namespace mvr4::server::backup
