#pragma once
// The pieces a FIX text is written from, inline so that writing a field costs no
// call: which part a tag goes to and whether it is a data or length tag (one table
// load), decimal numbers, and short copies.
#include "components/codec-fix/fix_data_fields.h"
#include "components/codec-fix/fix_wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace mvr::fix::text {

// The 24 header FieldIDs written in front of all other fields.
inline constexpr std::array<int, 24> kHeaderTags{34,  43,  49,  50,  52,  56,  57,  90,
                                                 91,  97,  115, 116, 122, 128, 129, 142,
                                                 143, 144, 145, 212, 213, 347, 369, 370};

enum TagFlag : std::uint8_t {
    kHeaderFlag = 1,
    kDataFlag = 2,
    kLengthFlag = 4,
};

// Every header, data and length tag is below this.
inline constexpr std::size_t kFlaggedTags = 1024;

// A tag's text "<tag>=" and its flags, for every tag below kFlaggedTags: the tag of a
// field is then written with one copy from a table, not a division per digit pair.
struct alignas(16) TagText {
    std::array<char16_t, 6> prefix{}; // at most four digits and "="
    std::uint8_t length = 0;
    std::uint8_t flags = 0;
};

inline constexpr auto kTagTexts = [] {
    std::array<TagText, kFlaggedTags> table{};
    for (std::size_t tag = 0; tag < kFlaggedTags; ++tag) {
        TagText& text = table[tag];
        std::size_t digits = tag >= 1000 ? 4 : tag >= 100 ? 3 : tag >= 10 ? 2 : 1;
        for (std::size_t i = digits, rest = tag; i-- > 0; rest /= 10)
            text.prefix[i] = static_cast<char16_t>(u'0' + rest % 10);
        text.prefix[digits] = u'=';
        text.length = static_cast<std::uint8_t>(digits + 1);
    }
    for (const int tag : kHeaderTags)
        table[static_cast<std::size_t>(tag)].flags |= kHeaderFlag;
    for (const auto& pair : kDataFieldPairs) {
        table[static_cast<std::size_t>(pair.data_tag)].flags |= kDataFlag;
        table[static_cast<std::size_t>(pair.length_tag)].flags |= kLengthFlag;
    }
    return table;
}();

// A field's text may be written a few characters past its end (the tag's text is
// copied whole): a work area has this much room beyond its size.
inline constexpr std::size_t kAreaSlack = 8;

constexpr bool IsTableTag(long tag) {
    return tag >= 0 && static_cast<unsigned long>(tag) < kFlaggedTags;
}

constexpr std::uint8_t FlagsOf(long tag) {
    return IsTableTag(tag) ? kTagTexts[static_cast<std::size_t>(tag)].flags : 0;
}

inline constexpr std::array<unsigned long, 19> kPowersOfTen = [] {
    std::array<unsigned long, 19> powers{};
    unsigned long power = 1;
    for (unsigned long& p : powers)
        p = power *= 10;
    return powers;
}();

// "00" to "99", two characters each: a number is written two digits per division.
inline constexpr std::array<char16_t, 200> kDigitPairs = [] {
    std::array<char16_t, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char16_t>(u'0' + i / 10);
        pairs[2 * i + 1] = static_cast<char16_t>(u'0' + i % 10);
    }
    return pairs;
}();

constexpr unsigned long Magnitude(long value) {
    return value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
}

// The characters of `value` in decimal, a minus sign included. Tags have at most
// five digits: those are counted without a loop.
constexpr std::size_t DecimalWidth(long value) {
    if (value >= 0 && value < 100000)
        return 1 + std::size_t{value >= 10} + std::size_t{value >= 100} +
               std::size_t{value >= 1000} + std::size_t{value >= 10000};
    const unsigned long magnitude = Magnitude(value);
    std::size_t digits = 1;
    while (digits <= kPowersOfTen.size() && magnitude >= kPowersOfTen[digits - 1])
        ++digits;
    return digits + (value < 0 ? 1 : 0);
}

// Writes `value` in decimal (a minus sign for a negative one) so that it ends at
// `end`; returns where it begins.
[[gnu::always_inline]] inline char16_t* WriteDecimalBackwards(long value, char16_t* end) {
    unsigned long magnitude = Magnitude(value);
    char16_t* p = end;
    while (magnitude >= 100) {
        const auto pair = static_cast<std::size_t>(magnitude % 100) * 2;
        magnitude /= 100;
        p -= 2;
        p[0] = kDigitPairs[pair];
        p[1] = kDigitPairs[pair + 1];
    }
    if (magnitude >= 10) {
        p -= 2;
        p[0] = kDigitPairs[magnitude * 2];
        p[1] = kDigitPairs[magnitude * 2 + 1];
    } else {
        *--p = static_cast<char16_t>(u'0' + magnitude);
    }
    if (value < 0)
        *--p = u'-';
    return p;
}

// Whether any 16-bit lane of `word` is SOH.
template <class Word> [[gnu::always_inline]] inline bool SohInWord(Word word) {
    constexpr Word kSohs = static_cast<Word>(0x0001000100010001);
    constexpr Word kHighBits = static_cast<Word>(0x8000800080008000);
    word ^= kSohs; // an SOH lane is now zero
    return ((word - kSohs) & ~word & kHighBits) != 0;
}

// Copies `n` characters from `in` to `out` as two overlapping words of `Word`, and
// tells whether an SOH was among them; `n` is from one to two words' characters.
template <class Word>
[[gnu::always_inline]] inline bool CopyTwoWords(char16_t* out, const char16_t* in, std::size_t n) {
    constexpr std::size_t kChars = sizeof(Word) / sizeof(char16_t);
    Word head;
    Word tail;
    std::memcpy(&head, in, sizeof head);
    std::memcpy(&tail, in + n - kChars, sizeof tail);
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + n - kChars, &tail, sizeof tail);
    return SohInWord(head) || SohInWord(tail);
}

// Copies `n` characters and tells whether an SOH was among them. The short values
// most fields have are copied inline with overlapping moves instead of a library
// call, and looked at in the registers they pass through.
[[gnu::always_inline]] inline bool CopyFindingSoh(char16_t* out, const char16_t* in,
                                                  std::size_t n) {
    if (n < 4) {
        if (n >= 2)
            return CopyTwoWords<std::uint32_t>(out, in, n);
        if (n == 1)
            *out = *in;
        return n == 1 && *in == kSoh;
    }
    if (n < kLaneCount)
        return CopyTwoWords<std::uint64_t>(out, in, n);
    if (n <= 4 * kLaneCount) {
        const Lanes soh = Lanes{} + static_cast<std::uint16_t>(kSoh);
        const Lanes head = LoadLanes(in);
        const Lanes tail = LoadLanes(in + n - kLaneCount);
        Lanes found = (head == soh) | (tail == soh);
        if (n > 2 * kLaneCount) {
            const Lanes head2 = LoadLanes(in + kLaneCount);
            const Lanes tail2 = LoadLanes(in + n - 2 * kLaneCount);
            found |= (head2 == soh) | (tail2 == soh);
            std::memcpy(out + kLaneCount, &head2, sizeof head2);
            std::memcpy(out + n - 2 * kLaneCount, &tail2, sizeof tail2);
        }
        std::memcpy(out, &head, sizeof head);
        std::memcpy(out + n - kLaneCount, &tail, sizeof tail);
        return AnyLane(found);
    }
    std::memcpy(out, in, n * sizeof(char16_t));
    return FindSoh({in, n}, 0) < n;
}

// The characters of "<tag>=<value><SOH>".
constexpr std::size_t FieldLength(long tag, std::u16string_view value) {
    const std::size_t prefix =
        IsTableTag(tag) ? kTagTexts[static_cast<std::size_t>(tag)].length : DecimalWidth(tag) + 1;
    return prefix + value.size() + 1;
}

enum class Appended {
    Written,
    WrittenWithSoh, // the value holds SOH: written, but not counted in the area yet
    NoRoom,
};

// Writes "<tag>=<value><SOH>" at area[length..] when it fits within `capacity`; the
// area has kAreaSlack characters of room beyond. `length` moves past the field
// unless the value holds SOH, which leaves it to the caller to keep the field. The
// tag is written in place: going through a small buffer and copying it makes every
// field wait for the buffer's narrow stores to reach its wide loads.
[[gnu::always_inline]] inline Appended AppendField(char16_t* area, std::size_t capacity,
                                                   std::size_t& length, long tag,
                                                   std::u16string_view value) {
    const bool table_tag = IsTableTag(tag);
    const std::size_t needed = FieldLength(tag, value);
    const std::size_t prefix = needed - value.size() - 1;
    if (needed > capacity - length)
        return Appended::NoRoom;
    char16_t* p = area + length;
    if (table_tag) {
        const TagText& text = kTagTexts[static_cast<std::size_t>(tag)];
        std::memcpy(p, text.prefix.data(), sizeof text.prefix);
    } else {
        WriteDecimalBackwards(tag, p + prefix - 1);
        p[prefix - 1] = u'=';
    }
    p += prefix;
    const bool soh = CopyFindingSoh(p, value.data(), value.size());
    p[value.size()] = kSoh;
    if (soh)
        return Appended::WrittenWithSoh;
    length += needed;
    return Appended::Written;
}

} // namespace mvr::fix::text
