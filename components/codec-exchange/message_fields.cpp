#include "components/codec-exchange/message_fields.h"

namespace mvr::xc {

HRESULT MessageFields::Get(FieldID id, std::u16string& out) const {
    Variant value;
    const HRESULT hr = message_->GetValueByID(id, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    const std::u16string_view text = BstrView(value.bstrVal);
    out.assign(text.substr(0, text.find(u'\0')));
    return S_OK;
}

bool MessageFields::Has(FieldID id) const {
    std::u16string ignored;
    return Get(id, ignored) == S_OK;
}

HRESULT MessageFields::Set(FieldID id, std::u16string_view value, std::u16string_view name,
                           LONG position) const {
    Variant v(value);
    const Bstr name_text = name.empty() ? Bstr() : Bstr(name);
    return message_->SetField(name_text.Get(), id, STRING_FIELD_TYPE, position,
                              static_cast<LONG>(value.size()), &v);
}

HRESULT MessageFields::Find(FieldID id, LONG& position, std::u16string& out) const {
    Bstr name;
    FieldType type{};
    LONG at = -1;
    LONG length = 0;
    Variant value;
    const HRESULT hr = message_->GetFieldByID(id, name.Put(), &type, &at, &length, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    const std::u16string_view text = BstrView(value.bstrVal);
    out.assign(text.substr(0, text.find(u'\0')));
    position = at;
    return S_OK;
}

HRESULT MessageFields::At(LONG position, FieldID& id, std::u16string& out) const {
    Variant value;
    FieldID at{};
    const HRESULT hr = message_->GetValueByPosition(position, &at, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    const std::u16string_view text = BstrView(value.bstrVal);
    out.assign(text.substr(0, text.find(u'\0')));
    id = at;
    return S_OK;
}

LONG MessageFields::Count() const {
    LONG count = 0;
    return SUCCEEDED(message_->get_Count(&count)) ? count : 0;
}

} // namespace mvr::xc
