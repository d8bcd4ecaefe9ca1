#pragma once
// FIX 4.4 tag=value text as UTF-16 code units: reading one field (data fields by
// their length), the checksum, the framing length, and the scan of a whole message
// into a sink of fields. Pure functions over views: no allocation, no state, bounded
// by the text's length.
#include "components/codec-fix/fix_data_fields.h"
#include "interfaces/message_enums.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace mvr::fix {

inline constexpr char16_t kSoh = u'\x01';

// The longest text Parse and GetMessageType accept.
inline constexpr std::size_t kMaxTextLength = 32767;
// The header a listener reads before it knows the length, and where its BodyLength
// digits begin ("8=" + seven characters + SOH + "9=").
inline constexpr int kHeaderSize = 17;
inline constexpr std::size_t kBodyLengthAt = 12;
// The CheckSum field: "10=", three digits, SOH.
inline constexpr std::size_t kCheckSumFieldLength = 7;
inline constexpr int kMaxTagDigits = 5;

// One field read at a cursor. tag 0: unreadable (no digits, six or more digits, no
// "=", a tag written as 0, or no SOH before the end of the text).
struct Field {
    int tag = 0;
    std::u16string_view value;
    std::size_t size = 0; // characters consumed: tag, "=", value and SOH
};

constexpr bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

constexpr bool AllDigits(std::u16string_view text) {
    for (const char16_t c : text)
        if (!IsDigit(c))
            return false;
    return !text.empty();
}

// A decimal integer as the C library reads one: leading blanks, a sign, digits up to
// the first other character, 0 without digits. Saturates instead of overflowing.
constexpr long ReadDecimal(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    constexpr long kCap = 1L << 30;
    long value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        value = value < kCap ? value * 10 + (text[i] - u'0') : kCap;
    return negative ? -value : value;
}

// Eight characters at a time, in whatever vector registers the target has: the
// compiler does not vectorise the scanning loops by itself at the optimisation level
// the components are built with.
using Lanes = std::uint16_t __attribute__((vector_size(16)));
inline constexpr std::size_t kLaneCount = sizeof(Lanes) / sizeof(std::uint16_t);

inline Lanes LoadLanes(const char16_t* p) {
    Lanes lanes;
    std::memcpy(&lanes, p, sizeof lanes);
    return lanes;
}

// Whether any lane of a comparison's result is set.
inline bool AnyLane(Lanes lanes) {
    std::uint64_t halves[2];
    std::memcpy(halves, &lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Where the first SOH at or after `from` stands; the text's size when there is none.
std::size_t FindSoh(std::u16string_view text, std::size_t from);

// Whether `text` holds an SOH. Values are mostly short: up to 16 characters take two
// overlapping loads and no loop.
inline bool HasSoh(std::u16string_view text) {
    const char16_t* p = text.data();
    const std::size_t n = text.size();
    if (n >= kLaneCount) {
        if (n > 2 * kLaneCount)
            return FindSoh(text, 0) < n;
        const Lanes soh = Lanes{} + static_cast<std::uint16_t>(kSoh);
        return AnyLane((LoadLanes(p) == soh) | (LoadLanes(p + n - kLaneCount) == soh));
    }
    if (n >= 4) {
        // Four characters in a word: a lane is SOH when it is zero after the XOR.
        constexpr std::uint64_t kSohs = 0x0001000100010001;
        constexpr std::uint64_t kHighBits = 0x8000800080008000;
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, p, sizeof head);
        std::memcpy(&tail, p + n - 4, sizeof tail);
        head ^= kSohs;
        tail ^= kSohs;
        return (((head - kSohs) & ~head) | ((tail - kSohs) & ~tail)) & kHighBits;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] == kSoh)
            return true;
    return false;
}

// A data value that starts at `value_start` and is as long as `declared` (the value of
// its length field) says. Unreadable (tag 0) when that is not a decimal number, runs
// past the text, or is not followed by SOH.
constexpr Field DataValue(std::u16string_view text, std::size_t pos, int tag,
                          std::size_t value_start, std::u16string_view declared) {
    if (!AllDigits(declared))
        return {};
    const auto length = static_cast<std::size_t>(ReadDecimal(declared));
    if (length >= text.size() - value_start || text[value_start + length] != kSoh)
        return {};
    return {tag, text.substr(value_start, length), value_start + length + 1 - pos};
}

// One field at `pos`, given the field in front of it. A data field right after its
// length field is read by that length, SOHs included; every other field up to the
// next SOH.
inline Field NextField(std::u16string_view text, std::size_t pos, const Field& previous) {
    const std::size_t n = text.size();
    std::size_t i = pos;
    int tag = 0;
    const std::size_t digits_end = pos + kMaxTagDigits < n ? pos + kMaxTagDigits : n;
    while (i < digits_end && IsDigit(text[i])) {
        tag = tag * 10 + (text[i] - u'0');
        ++i;
    }
    if (tag == 0 || i >= n || text[i] != u'=')
        return {};
    const std::size_t value_start = i + 1;
    if (const int length_tag = LengthTagOf(tag); length_tag != 0 && previous.tag == length_tag)
        return DataValue(text, pos, tag, value_start, previous.value);
    const std::size_t end = FindSoh(text, value_start);
    if (end >= n)
        return {};
    return {tag, text.substr(value_start, end - value_start), end + 1 - pos};
}

// One field at `pos`, read up to the next SOH.
inline Field NextTag(std::u16string_view text, std::size_t pos) {
    return NextField(text, pos, Field{});
}

// The sum of the character codes, modulo 256.
unsigned ComputeCheckSum(std::u16string_view text);

// Copies `text` to `out` and gives the sum of its character codes, modulo 256.
unsigned CopySummed(char16_t* out, std::u16string_view text);

// The number of characters that follow the 17-character header, from the BodyLength
// digits at character 12. The digits are read up to their SOH, past character 16 when the
// caller passes more than the header, so a BodyLength of six digits or more is seen whole.
// Empty when those characters are not digits ending in SOH or at the end of the text, when
// the text ends before the header does, or when the whole message would be longer than any
// text Parse accepts.
std::optional<int> MessageLengthAfterHeader(std::u16string_view header);

// The longest value GetMessageType reads (fields 8, 9 and 35).
inline constexpr std::size_t kMaxPeekValue = 511;

// The kind of a text from its first fields: an optional BeginString that must equal
// `version`, an optional BodyLength (not looked at), then MsgType. "SCHED_INIT" and
// "SCHED_TERM" are the listeners' start and stop commands. Empty when the text is
// refused (too long, wrong BeginString, no MsgType, a value over kMaxPeekValue).
std::optional<MessageType> KindOfText(std::u16string_view text, std::u16string_view version);

// What a text's first fields say, or why they are refused.
enum class HeaderStatus {
    Ok,
    Unusable,           // null, or longer than kMaxTextLength
    MissingBeginString, // first field not 8
    IllegalBeginString, // BeginString differs from the version
    MissingBodyLength,  // second field not 9
    ZeroBodyLength,     // BodyLength reads as 0 (refused without a report)
    NegativeBodyLength,
    IllegalBodyLength, // other characters than digits
    MissingMsgType,    // third field not 35
    IllegalMsgType,    // longer than two characters
    UnknownMsgType,
};

struct Header {
    HeaderStatus status = HeaderStatus::Unusable;
    MessageType kind = UNKNOWN_MESSAGE_TYPE;
    long body_length = 0;
    std::size_t body_start = 0; // where field 35 begins
    Field msg_type;             // field 35
};

Header ReadHeader(std::u16string_view text, std::u16string_view version);

enum class BodyStatus {
    Ok,
    Unreadable,         // a field cannot be read; `at` is where it starts
    BodyLengthMismatch, // the body does not end where BodyLength says
    RepeatedHeader,     // a second 8, 9 or 35; `tag` says which
    CheckSumMismatch,
    SinkFailed, // the sink refused a field; its result is in `sink_result`
};

struct BodyResult {
    BodyStatus status = BodyStatus::Ok;
    std::size_t at = 0;
    long sink_result = 0;
    int tag = 0;
};

// Fields that stand only at the head of a message: a second one would make the text
// say two things at once.
constexpr bool IsFramingTag(long tag) {
    return tag == 8 || tag == 9 || tag == 35;
}

// Hands field 35 and every later field up to the CheckSum field to `sink`, which
// returns a negative value (an HRESULT) to stop; refuses a second 8, 9 or 35; then
// checks that the body ends exactly where BodyLength says and compares the checksum.
// Text after the CheckSum field is not looked at.
template <class Sink>
BodyResult ReadBody(std::u16string_view text, const Header& header, Sink&& sink) {
    Field field = header.msg_type;
    std::size_t pos = header.body_start;
    long expected = header.body_length;
    for (;;) {
        if (const long r = sink(field.tag, field.value); r < 0)
            return {BodyStatus::SinkFailed, pos, r};
        expected -= static_cast<long>(field.size);
        pos += field.size;
        field = NextField(text, pos, field);
        if (field.tag == 0)
            return {BodyStatus::Unreadable, pos, 0};
        if (field.tag == 10)
            break;
        // A field that starts at or past the end BodyLength gives: the body is longer
        // than it says.
        if (expected <= 0)
            return {BodyStatus::BodyLengthMismatch, pos, 0};
        if (IsFramingTag(field.tag))
            return {BodyStatus::RepeatedHeader, pos, 0, field.tag};
    }
    if (expected != 0)
        return {BodyStatus::BodyLengthMismatch, pos, 0};
    if (ComputeCheckSum(text.substr(0, pos)) !=
        static_cast<unsigned long>(ReadDecimal(field.value)))
        return {BodyStatus::CheckSumMismatch, pos, 0};
    return {BodyStatus::Ok, pos + field.size, 0};
}

} // namespace mvr::fix
