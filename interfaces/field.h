/*
 * Declares one COM interface made only of getters: each writes one property of the field into the
 * caller's out pointer and returns an HRESULT, so nothing here can change the field.
 */
#pragma once
// ISField: a read-only snapshot of one field of a message.
#include "interfaces/field_id_fwd.h"
#include "interfaces/message_enums.h"
#include "platform/com/variant.h"

struct ISField : IUnknown {
    static constexpr IID iid = mvr::Guid("{FE90462C-630D-4C53-913A-80CC3AEF718C}");

    virtual HRESULT get_ID(FieldID* pVal) = 0;
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    virtual HRESULT get_Type(FieldType* pVal) = 0;
    virtual HRESULT get_Value(VARIANT* pVal) = 0;
    virtual HRESULT get_position(LONG* pVal) = 0;
    virtual HRESULT get_length(LONG* pVal) = 0;

protected:
    ~ISField() = default;
};
