/*
 * Checks the byte layout of standby replication frames and announcements by encoding known values
 * and decoding them back. A frame is a fixed header of little-endian fields, then the text with no
 * terminator. A placed frame adds a length byte and a trailer holding the record's place and, when
 * set, a lost stretch. The announcement is the four-byte count, optionally followed by a marked
 * place, and decoders fall back to the count alone when the marker is missing or short.
 * DecodeHeader reads a fixed-size span holding only the header, and DecodeTrailer fills the same
 * FrameHeader from a separate span.
 */
#include "gateway/standby/replication_frame.h"

#include <gtest/gtest.h>

namespace mvr4::server::backup {
namespace {

// The header fields add up to 28 bytes (2 length, 1 user, 1 connection, 4 index, 4 reference, 8
// and 8 times), so with the five-byte text the frame is 33 bytes; each integer goes low byte
// first, so 0x01020304 is sent as 04 03 02 01.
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
    // text_length is never set on the encoded header; the encoder takes it from the text, 5 here.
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
    // 120 is 0x78, so only the lowest byte is nonzero; the round trip of 0xDEADBEEF exercises all
    // four byte positions.
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x78, 0, 0, 0}));
    EXPECT_EQ(DecodeCount(EncodeCount(0xDEADBEEF)), 0xDEADBEEFu);
}

TEST(ReplicationFrame, APlacedFrameFlagsItsConnectionAndCarriesItsPlaceAfterTheText) {
    FrameHeader header;
    header.user_id = 'B';
    header.connection_id = 2;
    header.placed = true;
    header.offset = 0x01020304;
    header.size = 0x41;
    header.origin = 'R';
    header.follows = true;
    const std::string frame = EncodeFrame(header, "TBxyz");
    ASSERT_EQ(frame.size(), kFrameHeaderSize + 5 + 1 + kTrailerLength);
    // Byte 3 is the connection byte; a placed frame sets its top bit, so connection 2 goes out as
    // 0x82, and DecodeHeader reports connection 2 again with placed set.
    EXPECT_EQ(static_cast<std::uint8_t>(frame[3]), 0x82);
    EXPECT_EQ(frame.substr(kFrameHeaderSize, 5), "TBxyz");
    // The byte after the text is the trailer's length, 0x0a, counting the ten trailer bytes that
    // follow: four of offset, four of size, the origin and the follows flag.
    EXPECT_EQ(frame.substr(kFrameHeaderSize + 5), std::string("\x0a"
                                                              "\x04\x03\x02\x01"
                                                              "\x41\x00\x00\x00"
                                                              "R\x01",
                                                              11));

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    FrameHeader read =
        DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize>(bytes, kFrameHeaderSize));
    EXPECT_TRUE(read.placed);
    EXPECT_EQ(read.connection_id, 2);
    // The trailer starts after the text and its length byte, at header size plus 6; nine bytes are
    // one short of the ten it needs, so decoding fails, while ten succeed.
    EXPECT_FALSE(
        DecodeTrailer(std::span<const std::uint8_t>(bytes + kFrameHeaderSize + 6, 9), read));
    ASSERT_TRUE(
        DecodeTrailer(std::span<const std::uint8_t>(bytes + kFrameHeaderSize + 6, 10), read));
    EXPECT_EQ(read.offset, header.offset);
    EXPECT_EQ(read.size, header.size);
    EXPECT_EQ(read.origin, 'R');
    EXPECT_TRUE(read.follows);
    // A frame of the earlier kind says nothing of a place.
    EXPECT_FALSE(DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize>(
                                  reinterpret_cast<const std::uint8_t*>(
                                      EncodeFrame(FrameHeader{}, "").data()),
                                  kFrameHeaderSize))
                     .placed);
}

// The stretch a primary lost goes after the flags, where a standby that knows nothing of it
// skips it: the trailer's first ten bytes are as before.
TEST(ReplicationFrame, ALostStretchFollowsTheFlagsOfTheTrailer) {
    FrameHeader header;
    header.placed = true;
    header.offset = 0x2000;
    header.size = 0x30;
    header.follows = true;
    header.lost_from = 0x1000;
    header.lost_to = 0x1F00;
    const std::string frame = EncodeFrame(header, "MB");
    ASSERT_EQ(frame.size(), kFrameHeaderSize + 2 + 1 + kLostTrailerLength);
    // With a lost stretch the length byte is 0x12, that is 18: the ten bytes as before plus
    // lost_from and lost_to at four bytes each, matching kLostTrailerLength.
    EXPECT_EQ(frame.substr(kFrameHeaderSize + 2), std::string("\x12"
                                                              "\x00\x20\x00\x00"
                                                              "\x30\x00\x00\x00"
                                                              "\x00\x03"
                                                              "\x00\x10\x00\x00"
                                                              "\x00\x1f\x00\x00",
                                                              19));
    const auto* trailer =
        reinterpret_cast<const std::uint8_t*>(frame.data()) + kFrameHeaderSize + 3;
    FrameHeader read;
    ASSERT_TRUE(DecodeTrailer(std::span<const std::uint8_t>(trailer, kLostTrailerLength), read));
    EXPECT_TRUE(read.follows);
    EXPECT_EQ(read.lost_from, 0x1000u);
    EXPECT_EQ(read.lost_to, 0x1F00u);
    // Ten bytes carry the flags that announce the stretch but not its bounds, so decoding fails.
    EXPECT_FALSE(DecodeTrailer(std::span<const std::uint8_t>(trailer, kTrailerLength), read))
        << "a stretch announced and cut short";
    // Without it, nothing is lost.
    header.lost_from = kNoPlace;
    EXPECT_EQ(EncodeFrame(header, "MB").size(), kFrameHeaderSize + 2 + 1 + kTrailerLength);
}

// The count comes first, so a primary that reads nothing after it is served as before.
TEST(ReplicationFrame, TheAnnouncementIsTheCountAndThenThePlaceOfTheLastRecord) {
    Announcement sent;
    sent.count = 120;
    sent.placed = true;
    sent.last = RecordPlace{0x1000, 0x30, 0x0102030405060708ULL};
    // The announcement is 24 bytes: the four-byte count, the four-byte marker PLC1, then offset,
    // size and the eight-byte fingerprint, each little-endian.
    const auto bytes = EncodeAnnouncement(sent);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              std::string("\x78\x00\x00\x00"
                          "PLC1"
                          "\x00\x10\x00\x00"
                          "\x30\x00\x00\x00"
                          "\x08\x07\x06\x05\x04\x03\x02\x01",
                          kAnnouncementSize));
    const Announcement read = DecodeAnnouncement(bytes);
    EXPECT_TRUE(read.placed);
    EXPECT_EQ(read.count, 120u);
    EXPECT_EQ(read.last.offset, 0x1000u);
    // End() is offset plus size: 0x1000 + 0x30 = 0x1030; a default RecordPlace ends at 0.
    EXPECT_EQ(read.last.End(), 0x1030u);
    EXPECT_EQ(read.last.fingerprint, sent.last.fingerprint);

    // The count alone, or something else after it: the count of a standby of the earlier kind.
    auto other = bytes;
    // Byte 5 lies inside the marker, so changing it makes the place unreadable and only the count
    // is decoded.
    other[5] = 'X';
    for (const auto& received : {std::span<const std::uint8_t>(bytes.data(), kCountSize),
                                 std::span<const std::uint8_t>(other)}) {
        const Announcement count_only = DecodeAnnouncement(received);
        EXPECT_FALSE(count_only.placed);
        EXPECT_EQ(count_only.count, 120u);
    }
    // MayBePlaced judges a prefix: six bytes whose marker part matches so far may still grow into
    // a placed announcement, while a mismatch rules it out.
    EXPECT_TRUE(MayBePlaced(std::span<const std::uint8_t>(bytes.data(), 6)));
    EXPECT_FALSE(MayBePlaced(std::span<const std::uint8_t>(other.data(), 6)));
    EXPECT_EQ(RecordPlace{}.End(), 0u);
}

} // namespace
} // namespace mvr4::server::backup
