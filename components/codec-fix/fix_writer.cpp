#include "components/codec-fix/fix_writer.h"

#include "components/codec-fix/fix_wire.h"

#include <algorithm>
#include <cstring>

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

// Writes `value` in decimal (a minus sign for a negative one) so that it ends at
// `end`; returns where it begins.
char16_t* WriteDecimalBackwards(long value, char16_t* end) {
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char16_t* p = end;
    do {
        *--p = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = u'-';
    return p;
}

std::size_t WriteDecimal(long value, char16_t* out) {
    char16_t digits[24];
    const char16_t* begin = WriteDecimalBackwards(value, digits + 24);
    const auto n = static_cast<std::size_t>(digits + 24 - begin);
    std::memcpy(out, begin, n * sizeof(char16_t));
    return n;
}

// Appends "<tag>=<value><SOH>" to area[length..] when it fits within `capacity`.
bool AppendField(char16_t* area, std::size_t capacity, std::size_t& length, long tag,
                 std::u16string_view value) {
    char16_t tag_text[24];
    char16_t* const tag_end = tag_text + 23;
    *tag_end = u'=';
    const char16_t* tag_begin = WriteDecimalBackwards(tag, tag_end);
    const auto prefix = static_cast<std::size_t>(tag_end + 1 - tag_begin);
    const std::size_t needed = prefix + value.size() + 1;
    if (needed > capacity - length)
        return false;
    char16_t* p = area + length;
    std::memcpy(p, tag_begin, prefix * sizeof(char16_t));
    p += prefix;
    if (!value.empty())
        std::memcpy(p, value.data(), value.size() * sizeof(char16_t));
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
    if (!AppendField(header_.data(), kMaxMsgTypeField, header_len_, 35, msg_type))
        return WriteStatus::MsgTypeTooLong;
    return WriteStatus::Ok;
}

WriteStatus FixWriter::Add(long tag, std::u16string_view value) {
    if (IsHeaderTag(tag))
        return AppendField(header_.data(), header_.size(), header_len_, tag, value)
                   ? WriteStatus::Ok
                   : WriteStatus::HeaderTooLong;
    return AppendField(body_.data(), body_.size(), body_len_, tag, value)
               ? WriteStatus::Ok
               : WriteStatus::BodyTooLong;
}

WriteStatus FixWriter::MakeLeading(std::u16string_view version, Leading& out) const {
    out.length = 0;
    if (!AppendField(out.text.data(), out.text.size(), out.length, 8, version))
        return WriteStatus::LeadingTooLong;
    char16_t length_text[24];
    const std::size_t n = WriteDecimal(static_cast<long>(header_len_ + body_len_), length_text);
    if (!AppendField(out.text.data(), out.text.size(), out.length, 9,
                     std::u16string_view(length_text, n)))
        return WriteStatus::LeadingTooLong;
    return WriteStatus::Ok;
}

WriteStatus FixWriter::FinishedLength(std::u16string_view version, std::size_t& length) const {
    Leading leading;
    if (const WriteStatus s = MakeLeading(version, leading); s != WriteStatus::Ok)
        return s;
    const std::size_t trailing = header_len_ + body_len_ + kCheckSumFieldLength;
    if (trailing > kMaxTrailingPart)
        return WriteStatus::TrailingTooLong;
    length = leading.length + trailing;
    return WriteStatus::Ok;
}

void FixWriter::WriteFinished(std::u16string_view version, char16_t* out) const {
    Leading leading;
    MakeLeading(version, leading);
    const std::u16string_view lead = leading.View();
    char16_t* p = std::copy(lead.begin(), lead.end(), out);
    p = std::copy(header_.begin(), header_.begin() + header_len_, p);
    p = std::copy(body_.begin(), body_.begin() + body_len_, p);
    const unsigned sum =
        (ComputeCheckSum(lead) + ComputeCheckSum(HeaderPart()) + ComputeCheckSum(BodyPart())) &
        0xFFu;
    const char16_t trailer[kCheckSumFieldLength] = {u'1',
                                                    u'0',
                                                    u'=',
                                                    static_cast<char16_t>(u'0' + sum / 100),
                                                    static_cast<char16_t>(u'0' + sum / 10 % 10),
                                                    static_cast<char16_t>(u'0' + sum % 10),
                                                    kSoh};
    std::copy(trailer, trailer + kCheckSumFieldLength, p);
}

} // namespace mvr::fix
