#pragma once
// Handing texts out of the message objects: names as new BSTRs, values as VT_BSTR
// VARIANTs. The target VARIANT is cleared first, so it must be initialised.
#include "platform/com/variant.h"

#include <string_view>

namespace mvr::parcel {

// A new BSTR with `text` (S_OK), E_POINTER for a null target, E_OUTOFMEMORY.
HRESULT PutBstr(std::u16string_view text, BSTR* out);
// Clears `out` and fills it with a VT_BSTR copy of `text`; E_POINTER for a null target.
// Inline: every read of a value ends here.
inline HRESULT PutValue(std::u16string_view text, VARIANT* out) {
    if (!out)
        return E_POINTER;
    if (out->vt == VT_BSTR) {
        // What VariantClear does for a text, without its checks of the other types: a
        // caller reading many values mostly hands the same VARIANT back each time.
        SysFreeString(out->bstrVal);
        VariantInit(out);
    } else {
        VariantClear(out);
    }
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy)
        return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = copy;
    return S_OK;
}

// A BSTR argument up to its first NUL; a null BSTR reads as empty.
std::u16string_view TextArg(BSTR text);
// The text of a value argument: a VT_BSTR up to its first NUL; other types as they
// convert to text (held in `scratch`), or empty when they do not.
std::u16string_view ValueArg(const VARIANT& value, Variant& scratch);

} // namespace mvr::parcel
