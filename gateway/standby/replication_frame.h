#pragma once
// One message on the replication link: a 28-byte little-endian header and the text.
//
//   0 u16 text length n    2 u8 user id     3 u8 connection id   4 u32 list index
//   8 u32 record reference 12 u64 creation  20 u64 transmission  28 n text bytes
//
// Placed frames. A standby that reads them says so by announcing, after its count, the place
// of the last record it holds (see Announcement). To such a standby a primary sends every
// frame placed: kPlacedFlag set in the connection id byte, and after the text a trailer of
// one byte m, the length of what follows it (kTrailerLength; more is skipped), then the
// record's id in the primary's data log (u32, its offset), its size there (u32, frame
// included), the byte that says how it was kept (its origin) and a byte of flags: on the
// first frame after the standby's announcement, kFollowsFlag says that the frame's record
// comes right after the standby's last one in the primary's log, and kLostFlag that the
// primary's log lost a stretch that the standby's records reach past: the stretch's start
// and end (u32 each) then follow the flags. A primary that knows nothing of places reads
// the count alone and never reads further, and a standby that announced no place is sent
// the frames as they always were.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mvr4::server::backup {

inline constexpr std::size_t kFrameHeaderSize = 28;
// The longest text a frame carries: all that its 16-bit length can say. Both ends hold a
// whole frame of it, so every stored text (the exchange's longest, on connection 2, has
// 32,754 characters) reaches the standby as it is.
inline constexpr std::size_t kMaxFrameText = 0xFFFF;
// The standby's announcement of how many messages it holds.
inline constexpr std::size_t kCountSize = 4;

// In the connection id byte: a trailer follows the text. Connection ids are below it.
inline constexpr std::uint8_t kPlacedFlag = 0x80;
// What the trailer holds after its length byte today.
inline constexpr std::size_t kTrailerLength = 10;
// In the trailer's flags: the record follows the last one the standby announced.
inline constexpr std::uint8_t kFollowsFlag = 0x01;
// In the trailer's flags: the primary's log lost records where the standby holds some; the
// stretch follows the flags.
inline constexpr std::uint8_t kLostFlag = 0x02;
// What the trailer holds after its length byte with a lost stretch.
inline constexpr std::size_t kLostTrailerLength = kTrailerLength + 8;
// The longest trailer, its length byte included.
inline constexpr std::size_t kMaxTrailer = 1 + 0xFF;

// No record: a place that names none, an offset a record cannot have.
inline constexpr std::uint32_t kNoPlace = 0xFFFFFFFF;

struct FrameHeader {
    std::uint16_t text_length = 0;
    std::uint8_t user_id = 0;
    std::uint8_t connection_id = 0;
    std::uint32_t index = 0;
    std::uint32_t reference = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t transmission_time = 0;
    // A placed frame's trailer.
    bool placed = false;
    std::uint32_t offset = kNoPlace;
    std::uint32_t size = 0;
    std::uint8_t origin = 0;
    bool follows = false;
    // The stretch of the primary's log lost there and reached past by the standby's records
    // (lost_from kNoPlace: none).
    std::uint32_t lost_from = kNoPlace;
    std::uint32_t lost_to = 0;
};

// The header, the text and, for a placed frame, the trailer, as they go on the wire; the
// text must be at most kMaxFrameText.
std::string EncodeFrame(const FrameHeader& header, std::string_view text);
// Reads a header from its 28 bytes (the first four say whether a trailer follows).
FrameHeader DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes);
// Fills a placed header's trailer fields from the bytes after the trailer's length byte;
// false when they are fewer than kTrailerLength, or than kLostTrailerLength with kLostFlag.
bool DecodeTrailer(std::span<const std::uint8_t> bytes, FrameHeader& header);

std::array<std::uint8_t, kCountSize> EncodeCount(std::uint32_t count);
std::uint32_t DecodeCount(std::span<const std::uint8_t, kCountSize> bytes);

// Where a record lies in the primary's data log, and what it holds.
struct RecordPlace {
    std::uint32_t offset = kNoPlace; // its id; kNoPlace: no record
    std::uint32_t size = 0;          // its bytes there, frame included
    std::uint64_t fingerprint = 0;   // of its content (see message_list.h)
    // Where the record after it goes.
    std::uint64_t End() const { return offset == kNoPlace ? 0 : std::uint64_t{offset} + size; }
};

// What the standby says when it connects: the count, and after it, from a standby that
// reads placed frames, the mark and the place of the last record it holds (kNoPlace when it
// holds none).
//   0 u32 count   4 "PLC1"   8 u32 offset   12 u32 size   16 u64 fingerprint
inline constexpr std::array<std::uint8_t, 4> kPlaceMark{'P', 'L', 'C', '1'};
inline constexpr std::size_t kAnnouncementSize = kCountSize + 4 + 4 + 4 + 8;

struct Announcement {
    std::uint32_t count = 0;
    bool placed = false; // the standby reads placed frames, and `last` is its place
    RecordPlace last;
};

std::array<std::uint8_t, kAnnouncementSize> EncodeAnnouncement(const Announcement& announcement);
// An announcement from the bytes received: placed when they are a whole one with the mark,
// else the count alone (at least kCountSize bytes are needed).
Announcement DecodeAnnouncement(std::span<const std::uint8_t> bytes);
// Whether what follows the count can still become a placed announcement.
bool MayBePlaced(std::span<const std::uint8_t> bytes);

} // namespace mvr4::server::backup
