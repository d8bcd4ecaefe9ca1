#include "components/codec-fix/fix_writer.h"

#include "components/codec-fix/fix_data_fields.h"
#include "components/codec-fix/fix_wire.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace mvr::fix {

namespace {

constexpr std::array<int, 24> kHeaderTags{34,  43,  49,  50,  52,  56,  57,  90,
                                          91,  97,  115, 116, 122, 128, 129, 142,
                                          143, 144, 145, 212, 213, 347, 369, 370};

constexpr int kHighestHeaderTag = 370;

constexpr std::array<bool, kHighestHeaderTag + 1> MakeHeaderTable() {
    std::array<bool, kHighestHeaderTag + 1> table{};
    for (const int tag : kHeaderTags)
        table[tag] = true;
    return table;
}

constexpr auto kIsHeaderTag = MakeHeaderTable();

constexpr std::array<unsigned long, 19> kPowersOfTen = [] {
    std::array<unsigned long, 19> powers{};
    unsigned long power = 1;
    for (unsigned long& p : powers)
        p = power *= 10;
    return powers;
}();

// "00" to "99", two characters each: a number is written two digits per division.
constexpr std::array<char16_t, 200> kDigitPairs = [] {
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

// The characters of `value` in decimal, a minus sign included.
constexpr std::size_t DecimalWidth(long value) {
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

// Copies `n` characters; the short values most fields have are copied inline with
// two overlapping moves instead of a library call.
[[gnu::always_inline]] inline void CopyChars(char16_t* out, const char16_t* in, std::size_t n) {
    const auto move = [&]<std::size_t Bytes>(std::integral_constant<std::size_t, Bytes>) {
        constexpr std::size_t kChars = Bytes / sizeof(char16_t);
        unsigned char head[Bytes];
        unsigned char tail[Bytes];
        std::memcpy(head, in, Bytes);
        std::memcpy(tail, in + n - kChars, Bytes);
        std::memcpy(out, head, Bytes);
        std::memcpy(out + n - kChars, tail, Bytes);
    };
    if (n >= 8 && n <= 16)
        move(std::integral_constant<std::size_t, 16>{});
    else if (n >= 4 && n < 8)
        move(std::integral_constant<std::size_t, 8>{});
    else if (n >= 2 && n < 4)
        move(std::integral_constant<std::size_t, 4>{});
    else if (n == 1)
        *out = *in;
    else if (n != 0)
        std::memcpy(out, in, n * sizeof(char16_t));
}

// Appends "<tag>=<value><SOH>" to area[length..] when it fits within `capacity`. The
// tag is written in place: going through a small buffer and copying it makes every
// field wait for the buffer's narrow stores to reach its wide loads.
[[gnu::always_inline]] inline bool AppendField(char16_t* area, std::size_t capacity,
                                               std::size_t& length, long tag,
                                               std::u16string_view value) {
    const std::size_t prefix = DecimalWidth(tag) + 1;
    const std::size_t needed = prefix + value.size() + 1;
    if (needed > capacity - length)
        return false;
    char16_t* p = area + length;
    WriteDecimalBackwards(tag, p + prefix - 1);
    p[prefix - 1] = u'=';
    p += prefix;
    CopyChars(p, value.data(), value.size());
    p[value.size()] = kSoh;
    length += needed;
    return true;
}

} // namespace

bool IsHeaderTag(long tag) {
    return tag >= 0 && tag <= kHighestHeaderTag && kIsHeaderTag[static_cast<std::size_t>(tag)];
}

std::u16string_view AreaName(WriteStatus status) {
    switch (status) {
    case WriteStatus::MsgTypeTooLong:
        return u"MsgType field";
    case WriteStatus::HeaderTooLong:
        return u"header fields";
    case WriteStatus::BodyTooLong:
        return u"body fields";
    case WriteStatus::LeadingTooLong:
        return u"BeginString and BodyLength fields";
    case WriteStatus::TrailingTooLong:
        return u"fields from MsgType to CheckSum";
    case WriteStatus::Ok:
        break;
    }
    return u"";
}

std::size_t AreaSize(WriteStatus status) {
    switch (status) {
    case WriteStatus::MsgTypeTooLong:
        return kMaxMsgTypeField;
    case WriteStatus::HeaderTooLong:
        return kMaxHeaderPart;
    case WriteStatus::BodyTooLong:
        return kMaxBodyPart;
    case WriteStatus::LeadingTooLong:
        return kMaxLeadingFields;
    case WriteStatus::TrailingTooLong:
        return kMaxTrailingPart;
    case WriteStatus::Ok:
        break;
    }
    return 0;
}

WriteStatus FixWriter::Begin(std::u16string_view msg_type) {
    header_len_ = 0;
    body_len_ = 0;
    last_header_ = {35, -1};
    last_body_ = {};
    if (!AppendField(header_.data(), kMaxMsgTypeField, header_len_, 35, msg_type))
        return WriteStatus::MsgTypeTooLong;
    return WriteStatus::Ok;
}

FieldProblem FixWriter::Check(long tag, std::u16string_view value) const {
    if (tag == 0)
        return FieldProblem::NoTag;
    if (tag == 8 || tag == 9 || tag == 10)
        return FieldProblem::FramingTag;
    if (const int length_tag = LengthTagOf(tag); length_tag != 0) {
        const Last& last = IsHeaderTag(tag) ? last_header_ : last_body_;
        if (last.tag == length_tag)
            return last.declared >= 0 && static_cast<std::size_t>(last.declared) == value.size()
                       ? FieldProblem::None
                       : FieldProblem::DataLength;
    }
    return FindSoh(value, 0) < value.size() ? FieldProblem::SohInValue : FieldProblem::None;
}

WriteStatus FixWriter::Add(long tag, std::u16string_view value) {
    const bool header = IsHeaderTag(tag);
    Last& last = header ? last_header_ : last_body_;
    last.tag = tag;
    last.declared = IsLengthTag(tag) && AllDigits(value) ? ReadDecimal(value) : -1;
    if (header)
        return AppendField(header_.data(), header_.size(), header_len_, tag, value)
                   ? WriteStatus::Ok
                   : WriteStatus::HeaderTooLong;
    return AppendField(body_.data(), body_.size(), body_len_, tag, value)
               ? WriteStatus::Ok
               : WriteStatus::BodyTooLong;
}

std::size_t FixWriter::LeadingLength(std::u16string_view version) const {
    // "8=" version SOH "9=" BodyLength SOH
    return version.size() + DecimalWidth(static_cast<long>(header_len_ + body_len_)) + 6;
}

WriteStatus FixWriter::FinishedLength(std::u16string_view version, std::size_t& length) const {
    const std::size_t leading = LeadingLength(version);
    if (leading > kMaxLeadingFields)
        return WriteStatus::LeadingTooLong;
    const std::size_t trailing = header_len_ + body_len_ + kCheckSumFieldLength;
    if (trailing > kMaxTrailingPart)
        return WriteStatus::TrailingTooLong;
    length = leading + trailing;
    return WriteStatus::Ok;
}

void FixWriter::WriteFinished(std::u16string_view version, char16_t* out) const {
    // Everything is written straight into `out` and summed there in one pass.
    char16_t* p = out;
    *p++ = u'8';
    *p++ = u'=';
    p = std::copy_n(version.data(), version.size(), p);
    *p++ = kSoh;
    *p++ = u'9';
    *p++ = u'=';
    const auto body_length = static_cast<long>(header_len_ + body_len_);
    p += DecimalWidth(body_length);
    WriteDecimalBackwards(body_length, p);
    *p++ = kSoh;
    p = std::copy_n(header_.data(), header_len_, p);
    p = std::copy_n(body_.data(), body_len_, p);
    const unsigned sum = ComputeCheckSum({out, static_cast<std::size_t>(p - out)});
    // Character by character: a trailer built aside and copied would wait for its
    // narrow stores.
    *p++ = u'1';
    *p++ = u'0';
    *p++ = u'=';
    *p++ = static_cast<char16_t>(u'0' + sum / 100);
    *p++ = static_cast<char16_t>(u'0' + sum / 10 % 10);
    *p++ = static_cast<char16_t>(u'0' + sum % 10);
    *p = kSoh;
}

} // namespace mvr::fix
