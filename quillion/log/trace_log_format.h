#pragma once
// Layout of the trace log file: an 88-byte header (ten save points, the lock word and
// the write counter) followed by a ring of line text, one byte per character. Every
// writer and the log tool share this layout byte for byte.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quillion::tracelog {

static_assert(std::endian::native == std::endian::little, "the file is little-endian");

// A position kept in the header: where text of one day ended.
struct SavePoint {
    std::int32_t offset; // absolute file offset into the ring
    std::int32_t date;   // year * 10000 + month * 100 + day; 0 = never set
};

inline constexpr std::size_t kSavePointCount = 10;

struct FileHeader {
    // [0] is where the next byte goes; [1]..[9] the ends of earlier days, newest first.
    SavePoint savePoints[kSavePointCount];
    std::uint32_t lockWord;     // 0 free, else the holder's id (its process id)
    std::uint32_t writeCounter; // raised by one after every write
};

inline constexpr std::uint32_t kHeaderSize = 88;
inline constexpr std::uint32_t kLockWordOffset = 80;
inline constexpr std::uint32_t kWriteCounterOffset = 84;
inline constexpr std::uint64_t kFileSize = 0x40000000;              // 1 GiB
inline constexpr std::uint64_t kRingSize = kFileSize - kHeaderSize; // 0x3FFFFFA8

static_assert(sizeof(SavePoint) == 8);
static_assert(sizeof(FileHeader) == kHeaderSize);
static_assert(offsetof(FileHeader, lockWord) == kLockWordOffset);
static_assert(offsetof(FileHeader, writeCounter) == kWriteCounterOffset);
static_assert(kRingSize == 0x3FFFFFA8);

// The date value of a save point.
constexpr std::int32_t DateValue(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}

} // namespace quillion::tracelog
