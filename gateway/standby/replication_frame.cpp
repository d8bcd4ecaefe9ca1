/*
 * Encodes and decodes the link's little-endian byte formats. A message frame is a fixed header and
 * the text, and a placed frame adds a trailer holding the record's place in the primary's log. The
 * standby sends either a bare count or an announcement: the count, then a mark, then the place of
 * its last record. MayBePlaced can test the mark on a partial read.
 */
#include "gateway/standby/replication_frame.h"

#include <algorithm>

namespace mvr4::server::backup {
namespace {

template <class T> void PutLittle(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

template <class T> T GetLittle(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return static_cast<T>(value);
}

constexpr std::size_t kMarkAt = kCountSize;
constexpr std::size_t kPlaceAt = kMarkAt + kPlaceMark.size();

} // namespace

std::string EncodeFrame(const FrameHeader& header, std::string_view text) {
    std::string out;
    // A lost stretch goes out only in a placed frame, and kNoPlace in lost_from means there is
    // none.
    const bool lost = header.placed && header.lost_from != kNoPlace;
    // Reserves room for the longest trailer and its length byte.
    out.reserve(kFrameHeaderSize + text.size() + (header.placed ? 1 + kLostTrailerLength : 0));
    PutLittle(out, static_cast<std::uint16_t>(text.size()));
    PutLittle(out, header.user_id);
    // The placed flag rides in the connection id's byte, so DecodeHeader masks it back out.
    PutLittle(out, static_cast<std::uint8_t>(header.placed ? header.connection_id | kPlacedFlag
                                                           : header.connection_id));
    PutLittle(out, header.index);
    PutLittle(out, header.reference);
    PutLittle(out, header.creation_time);
    PutLittle(out, header.transmission_time);
    out.append(text);
    if (header.placed) {
        // The length byte tells a reader how many trailer bytes follow before it parses them.
        PutLittle(out, static_cast<std::uint8_t>(lost ? kLostTrailerLength : kTrailerLength));
        PutLittle(out, header.offset);
        PutLittle(out, header.size);
        PutLittle(out, header.origin);
        PutLittle(out, static_cast<std::uint8_t>((header.follows ? kFollowsFlag : 0) |
                                                 (lost ? kLostFlag : 0)));
        if (lost) {
            PutLittle(out, header.lost_from);
            PutLittle(out, header.lost_to);
        }
    }
    return out;
}

// Fixed offsets: text length at 0, user id at 2, connection id with the placed flag at 3, index at
// 4, reference at 8, the two times at 12 and 20.
FrameHeader DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
    FrameHeader header;
    header.text_length = GetLittle<std::uint16_t>(bytes, 0);
    header.user_id = bytes[2];
    header.placed = (bytes[3] & kPlacedFlag) != 0;
    header.connection_id = static_cast<std::uint8_t>(bytes[3] & ~kPlacedFlag);
    header.index = GetLittle<std::uint32_t>(bytes, 4);
    header.reference = GetLittle<std::uint32_t>(bytes, 8);
    header.creation_time = GetLittle<std::uint64_t>(bytes, 12);
    header.transmission_time = GetLittle<std::uint64_t>(bytes, 20);
    return header;
}

// Takes the trailer without its length byte: offset at 0, size at 4, origin at 8, flags at 9, and
// the lost stretch after kTrailerLength only when the lost flag is set; a span too short answers
// false.
bool DecodeTrailer(std::span<const std::uint8_t> bytes, FrameHeader& header) {
    if (bytes.size() < kTrailerLength)
        return false;
    header.offset = GetLittle<std::uint32_t>(bytes, 0);
    header.size = GetLittle<std::uint32_t>(bytes, 4);
    header.origin = bytes[8];
    header.follows = (bytes[9] & kFollowsFlag) != 0;
    if ((bytes[9] & kLostFlag) != 0) {
        if (bytes.size() < kLostTrailerLength)
            return false;
        header.lost_from = GetLittle<std::uint32_t>(bytes, kTrailerLength);
        header.lost_to = GetLittle<std::uint32_t>(bytes, kTrailerLength + 4);
    }
    return true;
}

// Lowest byte first: 0x01020304 gives 04 03 02 01.
std::array<std::uint8_t, kCountSize> EncodeCount(std::uint32_t count) {
    return {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
}

std::uint32_t DecodeCount(std::span<const std::uint8_t, kCountSize> bytes) {
    return GetLittle<std::uint32_t>(bytes, 0);
}

std::array<std::uint8_t, kAnnouncementSize> EncodeAnnouncement(const Announcement& announcement) {
    std::string out;
    PutLittle(out, announcement.count);
    out.append(kPlaceMark.begin(), kPlaceMark.end());
    PutLittle(out, announcement.last.offset);
    PutLittle(out, announcement.last.size);
    PutLittle(out, announcement.last.fingerprint);
    // Zero-filled, so any bytes the string does not reach stay 0.
    std::array<std::uint8_t, kAnnouncementSize> bytes{};
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

Announcement DecodeAnnouncement(std::span<const std::uint8_t> bytes) {
    Announcement announcement;
    announcement.count = GetLittle<std::uint32_t>(bytes, 0);
    // When the span is too short or lacks the mark, only the count is taken, so a bare count
    // decodes as an unplaced announcement.
    if (bytes.size() < kAnnouncementSize || !MayBePlaced(bytes))
        return announcement;
    announcement.placed = true;
    announcement.last.offset = GetLittle<std::uint32_t>(bytes, kPlaceAt);
    announcement.last.size = GetLittle<std::uint32_t>(bytes, kPlaceAt + 4);
    announcement.last.fingerprint = GetLittle<std::uint64_t>(bytes, kPlaceAt + 8);
    return announcement;
}

bool MayBePlaced(std::span<const std::uint8_t> bytes) {
    // Only the bytes present are compared, so a read that has not yet reached the mark, such as
    // one of just kCountSize bytes, still answers true.
    for (std::size_t i = kMarkAt; i < kPlaceAt && i < bytes.size(); ++i) {
        if (bytes[i] != kPlaceMark[i - kMarkAt])
            return false;
    }
    return true;
}

} // namespace mvr4::server::backup
