// Building messages from FieldID and value arrays: CreateMessage, SetFields, SetField.
#include "components/codec-fix/fix_protocol.h"
#include "components/codec-fix/guarded.h"
#include "components/codec-fix/secret_mask.h"

#include <string>

namespace mvr::fix {

namespace {

// Passed as the slot argument of every ISMessage::SetField call made here.
constexpr LONG kAppendSlot = -1;

// Widens the ASCII output of std::to_string, so -42 becomes u"-42". It is used only in report
// text.
std::u16string Decimal(long value) {
    std::u16string out;
    for (const char c : std::to_string(value))
        out.push_back(static_cast<char16_t>(c));
    return out;
}

// The arrays must hold what their elements are read as, or reading one would write
// past the target.
bool HoldsFieldIds(SAFEARRAY* ids) {
    VARTYPE vt = VT_EMPTY;
    return ids && SafeArrayGetDim(ids) == 1 && SUCCEEDED(SafeArrayGetVartype(ids, &vt)) &&
           (vt == VT_I4 || vt == VT_UI4);
}

// A null array gives false. The callers then tell null (E_INVALIDARG) apart from a wrong element
// type (DISP_E_TYPEMISMATCH).
bool HoldsStrings(SAFEARRAY* values) {
    VARTYPE vt = VT_EMPTY;
    return values && SafeArrayGetDim(values) == 1 && SUCCEEDED(SafeArrayGetVartype(values, &vt)) &&
           vt == VT_BSTR;
}

// The length passed is SysStringLen, a character count, so embedded NULs are part of the value.
HRESULT AppendField(ISMessage* message, FieldID id, BSTR value) {
    VARIANT v; // borrows `value`: never cleared
    v.vt = VT_BSTR;
    v.bstrVal = value;
    return message->SetField(nullptr, id, STRING_FIELD_TYPE, kAppendSlot,
                             static_cast<LONG>(SysStringLen(value)), &v);
}

} // namespace

HRESULT CFIX_Protocol::CreateMessage(INT dMessageType, MessageSide msgSide, SAFEARRAY* pFieldIds,
                                     SAFEARRAY* pFieldVals, ISMessage** ppIMsgObj) {
    constexpr std::u16string_view kMethod = u"CreateMessage";
    return Guarded([&] {
        if (!ppIMsgObj) {
            Reports().Error(E_INVALIDARG, kMethod, u"Null message pointer for output.");
            return E_INVALIDARG;
        }
        *ppIMsgObj = nullptr;
        if (dMessageType == UNKNOWN_MESSAGE_TYPE) {
            Reports().Error(E_INVALIDARG, kMethod, u"Illegal message type");
            return E_INVALIDARG;
        }
        // The message's name is one character whose code is the kind.
        const char16_t name_char = static_cast<char16_t>(dMessageType);
        // For example, a kind of 0x44 gives the one-character name u"D".
        const Bstr name(std::u16string_view(&name_char, 1));
        ComPtr<ISMessage> message;
        if (const HRESULT hr = NewMessage(kMethod, static_cast<MessageType>(dMessageType), msgSide,
                                          name.Get(), message);
            FAILED(hr))
            return hr;
        if (const HRESULT hr = SetFields(message.Get(), pFieldIds, pFieldVals); FAILED(hr)) {
            Reports().Error(hr, kMethod, u"SetFields error.");
            // The message is terminated before the ComPtr releases it, so fields added before the
            // failure are never handed out.
            message->Terminate();
            return hr;
        }
        *ppIMsgObj = message.Detach();
        return S_OK;
    });
}

HRESULT CFIX_Protocol::SetFields(ISMessage* pIMsgObj, SAFEARRAY* pFieldIds, SAFEARRAY* pFieldVals) {
    constexpr std::u16string_view kMethod = u"SetFields";
    if (!pIMsgObj)
        return E_POINTER;
    return Guarded([&] {
        LONG upper = 0;
        // A null ids array yields E_INVALIDARG and a wrong element type yields
        // DISP_E_TYPEMISMATCH. Both are reported under the SafeArrayGetUBound text.
        HRESULT hr = HoldsFieldIds(pFieldIds) ? SafeArrayGetUBound(pFieldIds, 1, &upper)
                                              : (pFieldIds ? DISP_E_TYPEMISMATCH : E_INVALIDARG);
        if (FAILED(hr)) {
            Reports().Error(hr, kMethod, u"SafeArrayGetUBound error.");
            return hr;
        }
        // Index 0 is taken as the lower bound. For an empty zero-based array, upper is -1 and the
        // loop never runs.
        for (LONG index = 0; index <= upper; ++index) {
            LONG id = 0;
            // Declared inside the loop so each element's string is freed once its field has been
            // appended.
            Bstr value;
            hr = SafeArrayGetElement(pFieldIds, &index, &id);
            // The values are paired with the ids by index. If the values array is shorter, reading
            // it fails here, and fields already appended stay in the message.
            if (SUCCEEDED(hr))
                hr = HoldsStrings(pFieldVals) ? SafeArrayGetElement(pFieldVals, &index, value.Put())
                                              : (pFieldVals ? DISP_E_TYPEMISMATCH : E_INVALIDARG);
            if (FAILED(hr)) {
                Reports().Error(hr, kMethod, u"SafeArrayGetElement error.");
                return hr;
            }
            // A negative id read from a VT_UI4 array is cast unchanged to FieldID.
            hr = AppendField(pIMsgObj, static_cast<FieldID>(id), value.Get());
            if (FAILED(hr)) {
                Reports().Error(hr, u"SetField",
                                u"ISMessage::SetField(" + Decimal(id) + u") error.");
                return hr;
            }
        }
        return S_OK;
    });
}

HRESULT CFIX_Protocol::SetField(ISMessage* pIMsgObj, FieldID fldId, BSTR fieldVal) {
    if (!pIMsgObj)
        return E_POINTER;
    return Guarded([&] {
        const HRESULT hr = AppendField(pIMsgObj, fldId, fieldVal);
        if (FAILED(hr)) {
            const std::u16string_view value = BstrView(fieldVal);
            // A secret tag's value is replaced by kMaskedValue, so it never appears in the error
            // report.
            const std::u16string shown(IsSecretTag(fldId) ? kMaskedValue : value);
            Reports().Quoting(hr, u"SetField", u"ISMessage::SetField(" + shown + u") error.");
        }
        return hr;
    });
}

} // namespace mvr::fix
