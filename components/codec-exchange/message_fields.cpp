/*
 * Implements the MessageFields operations declared in the header. Each lookup by id asks the
 * sink's latest field first and goes to the message below only when the sink has none for that id.
 * So a field cleared in the sink hides the message's value rather than revealing it. The Below
 * helpers each give a fixed answer when there is no message, and refuse any value that is not a
 * BSTR with DISP_E_TYPEMISMATCH.
 */
#include "components/codec-exchange/message_fields.h"

namespace mvr::xc {

HRESULT MessageFields::Get(FieldID id, std::u16string& out) const {
    if (const SinkField* field = InSink(id)) {
        // A cleared sink field reports absent even when the message below holds the id; the
        // message is not asked.
        if (field->cleared)
            return S_FALSE;
        out.assign(sink_->Read(*field));
        return S_OK;
    }
    // With no sink field for the id, the message answers, or S_FALSE when there is no message.
    return GetBelow(id, out);
}

HRESULT MessageFields::ViewBelow(FieldID id, std::u16string& buffer,
                                 std::u16string_view& out) const {
    const HRESULT hr = GetBelow(id, buffer);
    // `out` is set only on S_OK, so on S_FALSE or a failure the caller's view keeps its old value.
    // It views `buffer`, which must outlive it.
    if (hr == S_OK)
        out = buffer;
    return hr;
}

bool MessageFields::Has(FieldID id) const {
    if (const SinkField* field = InSink(id))
        return !field->cleared;
    // The value is read into a throwaway string. Any result but S_OK, a type mismatch included,
    // counts as absent.
    std::u16string ignored;
    return GetBelow(id, ignored) == S_OK;
}

HRESULT MessageFields::SetBelow(FieldID id, std::u16string_view value, std::u16string_view name,
                                LONG position) const {
    if (!message_)
        return E_INVALIDARG; // a sink of its own has no slots to overwrite
    Variant v(value);
    // An empty name is passed as a default Bstr rather than as a string made from it.
    const Bstr name_text = name.empty() ? Bstr() : Bstr(name);
    return message_->SetField(name_text.Get(), id, STRING_FIELD_TYPE, position,
                              static_cast<LONG>(value.size()), &v);
}

HRESULT MessageFields::ClearBelow(FieldID id) const {
    // With no message there is nothing to clear, so a Clear that found no sink field still
    // succeeds.
    if (!message_)
        return S_OK;
    return message_->ClearFieldByID(id);
}

HRESULT MessageFields::Find(FieldID id, LONG& position, std::u16string& out) const {
    if (const SinkField* field = InSink(id)) {
        if (field->cleared)
            return S_FALSE;
        out.assign(sink_->Read(*field));
        position = sink_->PositionOf(*field);
        return S_OK;
    }
    return FindBelow(id, position, out);
}

HRESULT MessageFields::At(LONG position, FieldID& id, std::u16string& out) const {
    // Positions from the sink's Base upward are the sink's slots, and those below it are the
    // message's. With Base 5, position 7 reads the sink and position 3 reads the message.
    if (sink_ && position >= sink_->Base()) {
        const SinkField* field = sink_->At(position);
        if (!field)
            return E_INVALIDARG;
        if (field->cleared)
            return S_FALSE;
        out.assign(sink_->Read(*field));
        id = field->id;
        return S_OK;
    }
    return AtBelow(position, id, out);
}

LONG MessageFields::Count() const {
    // Without a sink, `message_` must be non-null, since it is called unchecked.
    if (sink_)
        return sink_->Count();
    LONG count = 0;
    return SUCCEEDED(message_->get_Count(&count)) ? count : 0;
}

HRESULT MessageFields::Type(MessageType& out) const {
    if (sink_) {
        // A sink answers the type even when a message lies below it.
        out = sink_->Type();
        return S_OK;
    }
    return message_->get_Type(&out);
}

HRESULT MessageFields::GetBelow(FieldID id, std::u16string& out) const {
    if (!message_)
        return S_FALSE;
    Variant value;
    const HRESULT hr = message_->GetValueByID(id, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    out.assign(UpToNul(BstrView(value.bstrVal)));
    return S_OK;
}

HRESULT MessageFields::FindBelow(FieldID id, LONG& position, std::u16string& out) const {
    if (!message_)
        return S_FALSE;
    Bstr name;
    FieldType type{};
    // `at` starts at -1 and is copied to `position` only on success.
    LONG at = -1;
    LONG length = 0;
    Variant value;
    const HRESULT hr = message_->GetFieldByID(id, name.Put(), &type, &at, &length, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    out.assign(UpToNul(BstrView(value.bstrVal)));
    position = at;
    return S_OK;
}

HRESULT MessageFields::AtBelow(LONG position, FieldID& id, std::u16string& out) const {
    // Without a message there are no slots below the sink, so the position is out of range, as At
    // reports beyond the last slot.
    if (!message_)
        return E_INVALIDARG;
    Variant value;
    FieldID at{};
    const HRESULT hr = message_->GetValueByPosition(position, &at, &value);
    if (hr != S_OK)
        return hr;
    if (value.vt != VT_BSTR)
        return DISP_E_TYPEMISMATCH;
    out.assign(UpToNul(BstrView(value.bstrVal)));
    id = at;
    return S_OK;
}

} // namespace mvr::xc
