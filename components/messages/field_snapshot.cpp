/*
 * A read-only ISField over a name, a value and a position fixed at construction; every instance
 * reports a string type and an unknown length, and its text goes out through PutBstr and PutValue.
 */
#include "components/messages/field_snapshot.h"

#include "components/messages/text_out.h"

namespace mvr::parcel {

CMField::CMField(FieldID id, std::u16string_view name, std::u16string_view value, LONG position)
    : id_(id), name_(name), value_(value), position_(position) {}

HRESULT CMField::get_ID(FieldID* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = id_;
    return S_OK;
}

HRESULT CMField::get_Name(BSTR* pVal) {
    return PutBstr(name_, pVal);
}

HRESULT CMField::get_Type(FieldType* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = STRING_FIELD_TYPE;
    return S_OK;
}

HRESULT CMField::get_Value(VARIANT* pVal) {
    return PutValue(value_, pVal);
}

HRESULT CMField::get_position(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = position_;
    return S_OK;
}

HRESULT CMField::get_length(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = kUnknownLength;
    return S_OK;
}

HRESULT CMField::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_OK only for ISField, S_FALSE for any other interface.
    return riid == ISField::iid ? S_OK : S_FALSE;
}

} // namespace mvr::parcel
