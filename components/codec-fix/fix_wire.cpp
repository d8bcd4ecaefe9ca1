/*
 * Computes FIX checksums, finds SOH separators, and reads the framing fields that open a message.
 * Sums and SOH searches take eight UTF-16 units per vector load and finish the rest with a masked
 * or scalar step. ReadHeader checks BeginString, BodyLength and MsgType in that order and stops at
 * the first failure; the Header it returns is where ReadBody starts. KindOfText is a looser peek
 * in which BeginString and BodyLength are optional.
 */
#include "components/codec-fix/fix_wire.h"

#include "interfaces/message_kinds.h"

#include <cstdint>
#include <cstring>

namespace mvr::fix {

namespace {

// Eight zero lanes and then eight full ones: read from position r, it keeps the last
// r lanes of a vector.
alignas(16) constexpr std::uint16_t kTailMasks[2 * kLaneCount] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// Reading eight entries from index r keeps the last r lanes; with r = 3, lanes 0 to 4 are zero and
// lanes 5 to 7 are full.
Lanes TailMask(std::size_t remaining) {
    Lanes mask;
    std::memcpy(&mask, kTailMasks + remaining, sizeof mask);
    return mask;
}

// The sum wraps at 16 bits, and the checksum uses only the low 8 of them.
std::uint16_t LaneSum(Lanes lanes) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < kLaneCount; ++i)
        sum = static_cast<std::uint16_t>(sum + lanes[i]);
    return sum;
}

// Sums `text` (copying it to `out` when that is given) sixteen characters at a time.
// Lane sums wrap at 16 bits, which keeps the low 8 bits that the result is. The last
// few characters are taken with the eight that end the text, those already counted
// masked out; the copy writes them again with the same values.
template <bool kCopy> unsigned SumLanes(char16_t* out, std::u16string_view text) {
    const char16_t* p = text.data();
    std::size_t n = text.size();
    Lanes first{};
    Lanes second{};
    // Two accumulators take sixteen characters per pass. Lanes wrap at 2^16, a multiple of 256, so
    // the result modulo 256 is unchanged.
    for (; n >= 2 * kLaneCount; n -= 2 * kLaneCount, p += 2 * kLaneCount) {
        const Lanes a = LoadLanes(p);
        const Lanes b = LoadLanes(p + kLaneCount);
        if constexpr (kCopy) {
            std::memcpy(out, &a, sizeof a);
            std::memcpy(out + kLaneCount, &b, sizeof b);
            out += 2 * kLaneCount;
        }
        first += a;
        second += b;
    }
    if (n >= kLaneCount) {
        const Lanes a = LoadLanes(p);
        if constexpr (kCopy) {
            std::memcpy(out, &a, sizeof a);
            out += kLaneCount;
        }
        first += a;
        n -= kLaneCount;
        p += kLaneCount;
    }
    // Example with 21 characters: the loop takes 16 and leaves n = 5, so the load covers
    // characters 13 to 20 and the mask keeps 16 to 20. The copy rewrites 13 to 15 with the same
    // values. Texts shorter than eight skip this step, because the load would start before the
    // text.
    if (n != 0 && text.size() >= kLaneCount) {
        const Lanes tail = LoadLanes(p + n - kLaneCount);
        if constexpr (kCopy)
            std::memcpy(out + n - kLaneCount, &tail, sizeof tail);
        second += tail & TailMask(n);
        n = 0;
    }
    std::uint16_t sum = LaneSum(first + second);
    // Only texts shorter than eight characters still have characters left here; they are added one
    // at a time.
    for (; n != 0; --n, ++p) {
        if constexpr (kCopy)
            *out++ = *p;
        sum = static_cast<std::uint16_t>(sum + *p);
    }
    return sum & 0xFFu;
}

} // namespace

unsigned ComputeCheckSum(std::u16string_view text) {
    return SumLanes<false>(nullptr, text);
}

unsigned CopySummed(char16_t* out, std::u16string_view text) {
    return SumLanes<true>(out, text);
}

std::size_t FindSoh(std::u16string_view text, std::size_t from) {
    const std::size_t n = text.size();
    std::size_t i = from;
    const Lanes soh = Lanes{} + static_cast<std::uint16_t>(kSoh);
    // The vector step stops at the first block of eight that holds an SOH, or at the last full
    // block; the scalar loop then finds the exact position, including in the last seven
    // characters.
    for (; i + kLaneCount <= n; i += kLaneCount)
        if (AnyLane(LoadLanes(text.data() + i) == soh))
            break;
    while (i < n && text[i] != kSoh)
        ++i;
    return i;
}

std::optional<int> MessageLengthAfterHeader(std::u16string_view header) {
    // More digits than this make a length beyond any text Parse accepts.
    constexpr int kMaxDigits = 6;
    if (header.size() < static_cast<std::size_t>(kHeaderSize))
        return std::nullopt;
    int value = 0;
    int digits = 0;
    // Digits run until their SOH or the end of the input, so a BodyLength longer than the header's
    // five remaining characters is still read whole.
    for (std::size_t i = kBodyLengthAt; i < header.size(); ++i) {
        const char16_t c = header[i];
        if (c == kSoh)
            break;
        // A seventh digit or any character other than a digit refuses the text.
        if (!IsDigit(c) || digits == kMaxDigits)
            return std::nullopt;
        value = value * 10 + (c - u'0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    // Example: "8=FIX.4.4", SOH, "9=123", SOH is 16 characters, then a body of 123 and a
    // 7-character CheckSum, 146 in all; 146 minus 17 gives 129, which is 123 + 3 + 3.
    const int length = value + digits + 3;
    if (kHeaderSize + length > static_cast<int>(kMaxTextLength))
        return std::nullopt;
    return length;
}

std::optional<MessageType> KindOfText(std::u16string_view text, std::u16string_view version) {
    if (text.size() > kMaxTextLength)
        return std::nullopt;
    std::size_t pos = 0;
    Field field = NextTag(text, pos);
    // An unreadable field has tag 0 and fails the tag tests that follow.
    if (field.value.size() > kMaxPeekValue)
        return std::nullopt;
    if (field.tag == 8) {
        if (field.value != version)
            return std::nullopt;
        pos += field.size;
        field = NextTag(text, pos);
        if (field.value.size() > kMaxPeekValue)
            return std::nullopt;
    }
    if (field.tag == 9) {
        pos += field.size;
        field = NextTag(text, pos);
    }
    if (field.tag != 35 || field.value.size() > kMaxPeekValue)
        return std::nullopt;
    // ReadHeader calls a MsgType this long illegal; here it is taken as a scheduler command or as
    // an unknown kind.
    if (field.value.size() > 2) {
        if (field.value == u"SCHED_INIT")
            return INIT_MESSAGE_TYPE;
        if (field.value == u"SCHED_TERM")
            return TERM_MESSAGE_TYPE;
        return UNKNOWN_MESSAGE_TYPE;
    }
    return kinds::ClassifyMsgType(field.value);
}

Header ReadHeader(std::u16string_view text, std::u16string_view version) {
    Header h;
    if (text.size() > kMaxTextLength) {
        h.status = HeaderStatus::Unusable;
        return h;
    }
    const Field begin = NextTag(text, 0);
    if (begin.tag != 8) {
        h.status = HeaderStatus::MissingBeginString;
        return h;
    }
    if (begin.value != version) {
        h.status = HeaderStatus::IllegalBeginString;
        return h;
    }
    const Field length = NextTag(text, begin.size);
    if (length.tag != 9) {
        h.status = HeaderStatus::MissingBodyLength;
        return h;
    }
    h.body_length = ReadDecimal(length.value);
    // ReadDecimal gives 0 for an empty value or one with no leading digits, so those are
    // ZeroBodyLength. "-5" is negative. "12a" reads as 12 and then fails the digit test.
    if (h.body_length == 0) {
        h.status = HeaderStatus::ZeroBodyLength;
        return h;
    }
    if (h.body_length < 0) {
        h.status = HeaderStatus::NegativeBodyLength;
        return h;
    }
    if (!AllDigits(length.value)) {
        h.status = HeaderStatus::IllegalBodyLength;
        return h;
    }
    // BodyLength counts from the start of field 35, and ReadBody counts down from this position.
    h.body_start = begin.size + length.size;
    h.msg_type = NextTag(text, h.body_start);
    if (h.msg_type.tag != 35) {
        h.status = HeaderStatus::MissingMsgType;
        return h;
    }
    if (h.msg_type.value.size() > 2) {
        h.status = HeaderStatus::IllegalMsgType;
        return h;
    }
    h.kind = kinds::ClassifyMsgType(h.msg_type.value);
    h.status = h.kind == UNKNOWN_MESSAGE_TYPE ? HeaderStatus::UnknownMsgType : HeaderStatus::Ok;
    return h;
}

} // namespace mvr::fix
