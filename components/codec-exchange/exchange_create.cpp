// Building messages from FieldID and value arrays: CreateMessage, SetFields, SetField.
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/exchange_protocol.h"
#include "platform/com/activation.h"

namespace mvr::xc {

namespace {

// The initial field count passed to Initialize for created messages.
constexpr LONG kFieldsHint = 32;

// The arrays must hold what their elements are read as, or reading one would write past
// the target.
HRESULT CheckArray(SAFEARRAY* array, std::initializer_list<VARTYPE> types) {
    // A null array is an argument error; an array that is not one-dimensional, or whose element
    // type cannot be read, is a type mismatch.
    if (!array)
        return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &vt)))
        return DISP_E_TYPEMISMATCH;
    for (const VARTYPE t : types) {
        if (vt == t)
            return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT AppendField(ISMessage* message, FieldID id, BSTR value) {
    VARIANT v; // borrows `value`: never cleared
    v.vt = VT_BSTR;
    v.bstrVal = value;
    // SysStringLen of a null BSTR is 0, so a null value appends an empty string field.
    return message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                             static_cast<LONG>(SysStringLen(value)), &v);
}

} // namespace

HRESULT RUZUV3_Protocol::CreateMessage(INT dMessageType, MessageSide msgSide, SAFEARRAY* pFieldIds,
                                       SAFEARRAY* pFieldVals, ISMessage** ppIMsgObj) {
    constexpr std::u16string_view kMethod = u"CreateMessage";
    if (!ppIMsgObj)
        return Reports().Error(E_INVALIDARG, kMethod, u"Null message pointer for output.");
    *ppIMsgObj = nullptr;
    try {
        ComPtr<ISMessage> message;
        if (const HRESULT hr = messages_.Make(message); FAILED(hr))
            return Reports().Error(hr, kMethod, u"ISMessage::CoCreateInstance error.");
        // The message name is the type number in decimal, so type 8 is named "8".
        const Bstr name(Decimal(dMessageType));
        if (const HRESULT hr =
                message->Initialize(Reports().Config(), settings_.scheduler_text.Get(),
                                    static_cast<MessageType>(dMessageType), msgSide, name.Get(),
                                    kFieldsHint, settings_.creator_text.Get());
            FAILED(hr))
            return Reports().Error(hr, kMethod, u"ISMessage::Initialize error.");
        // On failure the initialised message is terminated before the ComPtr releases it, and
        // *ppIMsgObj stays null.
        if (const HRESULT hr = SetFields(message.Get(), pFieldIds, pFieldVals); FAILED(hr)) {
            message->Terminate();
            return Reports().Error(hr, kMethod, u"SetFields error.");
        }
        *ppIMsgObj = message.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RUZUV3_Protocol::SetFields(ISMessage* pIMsgObj, SAFEARRAY* pFieldIds,
                                   SAFEARRAY* pFieldVals) {
    constexpr std::u16string_view kMethod = u"SetFields";
    constexpr std::u16string_view kModuleName = u"WDN_Protocol";
    if (!pIMsgObj)
        return E_POINTER;
    try {
        LONG upper = 0;
        // Ids may be signed or unsigned 4-byte integers; either is read into a LONG.
        HRESULT hr = CheckArray(pFieldIds, {VT_I4, VT_UI4});
        if (SUCCEEDED(hr))
            hr = SafeArrayGetUBound(pFieldIds, 1, &upper);
        if (FAILED(hr))
            return Reports().Error(hr, kMethod, u"SafeArrayGetUBound error.", kModuleName);
        // An upper bound of -1 runs no iteration and returns S_OK with nothing appended.
        for (LONG index = 0; index <= upper; ++index) {
            LONG id = 0;
            Bstr value;
            hr = SafeArrayGetElement(pFieldIds, &index, &id);
            if (SUCCEEDED(hr))
                hr = CheckArray(pFieldVals, {VT_BSTR});
            if (SUCCEEDED(hr))
                hr = SafeArrayGetElement(pFieldVals, &index, value.Put());
            // A value array shorter than the ids fails at the first missing index, and the fields
            // appended before it stay on the message.
            if (FAILED(hr))
                return Reports().Error(hr, kMethod, u"SafeArrayGetElement error.", kModuleName);
            // Fields are appended in array order; a repeated id is appended again.
            hr = AppendField(pIMsgObj, static_cast<FieldID>(id), value.Get());
            if (FAILED(hr))
                return Reports().Error(hr, u"SetField",
                                       u"ISMessage::SetField(" + Decimal(id) + u" error.",
                                       kModuleName);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The failure is reported, but the caller still gets AppendField's own result.
HRESULT RUZUV3_Protocol::SetField(ISMessage* pIMsgObj, FieldID fldId, BSTR fieldVal) {
    if (!pIMsgObj)
        return E_POINTER;
    try {
        const HRESULT hr = AppendField(pIMsgObj, fldId, fieldVal);
        if (FAILED(hr))
            Reports().Error(hr, u"SetField",
                            u"ISMessage::SetField(" + Decimal(fldId) + u") error.");
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace mvr::xc
