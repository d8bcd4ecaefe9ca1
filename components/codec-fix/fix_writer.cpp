/*
 * Turns a refused write into the name and size of the work area it overflowed, and frames the
 * writer's two parts into one finished text. Begin empties both parts and writes the MsgType field
 * at the start of the header part, and Add then fills either part. FinishedLength checks the
 * framing fields and the span from MsgType to CheckSum against their limits. WriteFinished, given
 * a buffer of that length, writes BeginString and BodyLength, copies both parts while summing
 * them, and ends with CheckSum.
 */
#include "components/codec-fix/fix_writer.h"

#include "components/codec-fix/fix_data_fields.h"
#include "components/codec-fix/fix_wire.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace mvr::fix {

using text::DecimalWidth;
using text::WriteDecimalBackwards;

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
    header_.length = 0;
    // The header part's last field is MsgType once Begin has written it, so last_tag starts at 35
    // with no length declared.
    header_.last_tag = 35;
    header_.last_declared = -1;
    body_.length = 0;
    body_.last_tag = 0;
    body_.last_declared = -1;
    // The caller has made sure that the MsgType holds no SOH.
    switch (text::AppendField(header_.chars, kMaxMsgTypeField, header_.length, 35, msg_type)) {
    case text::Appended::NoRoom:
        return WriteStatus::MsgTypeTooLong;
    case text::Appended::WrittenWithSoh:
        header_.length += text::FieldLength(35, msg_type);
        break;
    case text::Appended::Written:
        break;
    }
    return WriteStatus::Ok;
}

// The 6 counts "8=", "9=" and two SOH. For example, a 7-character version with 123 characters of
// parts gives 7 + 3 + 6 = 16.
std::size_t FixWriter::LeadingLength(std::u16string_view version) const {
    // "8=" version SOH "9=" BodyLength SOH
    return version.size() + DecimalWidth(static_cast<long>(header_.length + body_.length)) + 6;
}

// length is only set on Ok. When both checks would fail, LeadingTooLong is the one returned.
WriteStatus FixWriter::FinishedLength(std::u16string_view version, std::size_t& length) const {
    const std::size_t leading = LeadingLength(version);
    if (leading > kMaxLeadingFields)
        return WriteStatus::LeadingTooLong;
    const std::size_t trailing = header_.length + body_.length + kCheckSumFieldLength;
    if (trailing > kMaxTrailingPart)
        return WriteStatus::TrailingTooLong;
    length = leading + trailing;
    return WriteStatus::Ok;
}

void FixWriter::WriteFinished(std::u16string_view version, char16_t* out) const {
    // Everything is written straight into `out`; the parts are summed as they are
    // copied, so the text is gone over once.
    char16_t* p = out;
    *p++ = u'8';
    *p++ = u'=';
    p = std::copy_n(version.data(), version.size(), p);
    *p++ = kSoh;
    *p++ = u'9';
    *p++ = u'=';
    const auto body_length = static_cast<long>(header_.length + body_.length);
    // p is moved past the BodyLength digits, which WriteDecimalBackwards then fills from the end
    // toward the start.
    p += DecimalWidth(body_length);
    WriteDecimalBackwards(body_length, p);
    *p++ = kSoh;
    unsigned sum = ComputeCheckSum({out, static_cast<std::size_t>(p - out)});
    sum += CopySummed(p, HeaderPart());
    p += header_.length;
    sum += CopySummed(p, BodyPart());
    p += body_.length;
    // The checksum is the sum modulo 256 and is always written as three digits: 1234 gives 1234 &
    // 255 = 210, written "210", and 7 is written "007".
    sum &= 0xFFu;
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
