/*
 * Wraps the message's variant-based field calls in UTF-16 strings. Reads accept only string values
 * and cut the text at its first NUL. Writes either clear a field and append it again or just
 * append it, so each tag written holds one value at the message's end.
 */
#include "components/trader-gateway/field_access.h"

#include "platform/com/variant.h"

#include <algorithm>

namespace mvr::trader {

// Any result other than S_OK, including success codes such as S_FALSE, yields nothing. A value
// "AB\0C" is read as "AB".
std::optional<std::u16string> ReadField(ISMessage* message, std::uint32_t tag) {
    Variant v;
    if (message->GetValueByID(static_cast<FieldID>(tag), &v) != S_OK || v.vt != VT_BSTR)
        return std::nullopt;
    const auto view = BstrView(v.bstrVal);
    return std::u16string(view.substr(0, view.find(u'\0')));
}

HRESULT ReadAllFields(ISMessage* message, std::vector<MessageField>& out) {
    // Because the output is cleared first, a failure leaves it holding only the fields read before
    // the failure.
    out.clear();
    LONG count = 0;
    if (const HRESULT hr = message->get_Count(&count); FAILED(hr))
        return hr;
    // A negative count reserves nothing, and the loop below does not run.
    out.reserve(static_cast<std::size_t>(std::max<LONG>(count, 0)));
    for (LONG pos = 0; pos < count; ++pos) {
        FieldID id{};
        Variant v;
        const HRESULT hr = message->GetValueByPosition(pos, &id, &v);
        if (FAILED(hr))
            return hr;
        if (hr != S_OK)
            continue; // a cleared slot
        // Fields that are not strings keep their id but get empty text.
        const auto view = v.vt == VT_BSTR ? BstrView(v.bstrVal) : std::u16string_view();
        out.push_back({static_cast<long>(id), std::u16string(view.substr(0, view.find(u'\0')))});
    }
    return S_OK;
}

HRESULT ReplaceField(ISMessage* message, std::uint32_t tag, std::u16string_view value) {
    const auto id = static_cast<FieldID>(tag);
    // The result of clearing is ignored. The append's result is what the caller sees.
    message->ClearFieldByID(id);
    return AppendField(message, id, {}, value);
}

HRESULT AppendField(ISMessage* message, FieldID id, std::u16string_view name,
                    std::u16string_view value) {
    Variant v(value);
    Bstr field_name(name);
    return message->SetField(name.empty() ? nullptr : field_name.Get(), id, STRING_FIELD_TYPE,
                             ISMessage::kAppendPosition, static_cast<LONG>(value.size()), &v);
}

HRESULT MarkSentAgain(ISMessage* message, std::u16string_view sending_time) {
    const auto replace = [message](FieldID id, std::u16string_view name,
                                   std::u16string_view value) {
        message->ClearFieldByID(id);
        return AppendField(message, id, name, value);
    };
    // Only this PossDupFlag result is returned, and failures of the other writes are dropped.
    const HRESULT poss_dup = replace(PossDupFlag, u"PossDupFlag", u"Y");
    const auto first = ReadField(message, SendingTime);
    // The original time is written only while it is absent, so repeated resends keep the earliest
    // SendingTime.
    if (first && !first->empty() && !ReadField(message, OrigSendingTime))
        replace(OrigSendingTime, u"OrigSendingTime", *first);
    replace(SendingTime, u"SendingTime", sending_time);
    return poss_dup;
}

// Stops at the first failure, and any stamps already appended stay in the message. `failed` is set
// only on failure.
HRESULT AppendStamps(ISMessage* message, std::span<const FieldStamp> stamps, FieldID& failed) {
    for (const auto& stamp : stamps) {
        if (!stamp.wanted)
            continue;
        if (const HRESULT hr = AppendField(message, stamp.id, stamp.name, stamp.value);
            FAILED(hr)) {
            failed = stamp.id;
            return hr;
        }
    }
    return S_OK;
}

} // namespace mvr::trader
