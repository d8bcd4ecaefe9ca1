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

// The opening mark is what publishes a record. A writer stores the length word right after
// claiming the space, then the payload and the closing mark, and last the opening mark with
// release ordering; a reader loads the opening mark with acquire ordering, so a reader that
// sees it also sees the length, the payload and the closing mark. A record whose writer died
// before the opening mark is thereby recognisable without reading its payload: it holds its
// length and no opening mark, or (killed right after the claim) only zeros.
inline std::uint8_t LoadMark(const std::uint8_t* at) {
    return __atomic_load_n(at, __ATOMIC_ACQUIRE);
}
inline void PublishMark(std::uint8_t* at) {
    __atomic_store_n(at, kOpenMark, __ATOMIC_RELEASE);
}
// Records are packed, so the word is often not 4-byte aligned; x86-64 stores it with one
// instruction all the same, and keeps the order of stores, so after a crash of the process
// a non-zero length is whole and nothing of the payload lies in the file without it. The
// signal fence keeps the compiler from moving the payload's stores before it.
inline void StoreLength(std::uint8_t* at, std::uint32_t length) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(at), length, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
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
