#pragma once
// The framing of every record file of the store: a 32-bit little-endian payload length L,
// '(', L payload bytes, ')'. A record takes L + 6 bytes; records follow each other from
// offset 0 and the rest of the file is zero.
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>

namespace quillion {

inline constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu; // "no offset": full, end, invalid
inline constexpr std::uint32_t kFrameOverhead = 6;      // length word and two parentheses
inline constexpr std::uint32_t kPayloadOffset = 5;      // length word and '('
inline constexpr std::uint8_t kOpenMark = '(';
inline constexpr std::uint8_t kCloseMark = ')';

// A record type the store can keep: it says how long its payload is, writes the payload
// into exactly that many bytes, and fills itself from a payload (guarding its own reads).
template <class Record>
concept StoredRecord = std::default_initializable<Record> &&
    requires(const Record& r, Record& m, std::span<std::uint8_t> out,
             std::span<const std::uint8_t> in) {
    { r.PayloadLength() } -> std::convertible_to<std::uint64_t>;
    { r.WritePayload(out) } -> std::convertible_to<std::size_t>;
    m.ReadPayload(in);
};

namespace frame {

static_assert(std::endian::native == std::endian::little,
              "the file format is little-endian and is read in place");

// The length word is what publishes a record: a writer stores it last with release
// ordering and a reader loads it with acquire ordering, so a reader that sees a length
// also sees the payload and both marks. Records are packed, so the word is often not
// 4-byte aligned; x86-64 loads and stores it with one instruction all the same. Where it
// straddles a cache line a reader could in theory see half of it, which is why readers
// load it again after using a record and drop the record when the two loads differ.
inline std::uint32_t LoadLength(const std::uint8_t* at) {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(at), __ATOMIC_ACQUIRE);
}
inline void PublishLength(std::uint8_t* at, std::uint32_t length) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(at), length, __ATOMIC_RELEASE);
}

// Plain little-endian helpers for payload fields.
template <class T> inline void Put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <class T> inline T Get(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace frame
} // namespace quillion
