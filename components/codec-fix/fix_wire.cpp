#include "components/codec-fix/fix_wire.h"

#include "interfaces/message_kinds.h"

namespace mvr::fix {

std::optional<int> MessageLengthAfterHeader(std::u16string_view header) {
    int value = 0;
    int digits = 0;
    for (std::size_t i = kBodyLengthAt; i < static_cast<std::size_t>(kHeaderSize); ++i) {
        if (i >= header.size())
            return std::nullopt;
        const char16_t c = header[i];
        if (c == kSoh)
            break;
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + (c - u'0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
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
