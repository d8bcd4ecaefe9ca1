#include "components/trader-gateway/field_access.h"

#include "platform/com/variant.h"

namespace mvr::trader {

std::optional<std::u16string> ReadField(ISMessage* message, std::uint32_t tag) {
    Variant v;
    if (message->GetValueByID(static_cast<FieldID>(tag), &v) != S_OK || v.vt != VT_BSTR)
        return std::nullopt;
    const auto view = BstrView(v.bstrVal);
    return std::u16string(view.substr(0, view.find(u'\0')));
}

HRESULT ReplaceField(ISMessage* message, std::uint32_t tag, std::u16string_view value) {
    const auto id = static_cast<FieldID>(tag);
    message->ClearFieldByID(id);
    Variant v(value);
    return message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                             static_cast<LONG>(value.size()), &v);
}

} // namespace mvr::trader
