// VARIANT life cycle: init, clear, deep copy.
#include "platform/com/variant.h"

namespace {

// The VT_ARRAY bit alone decides; the element or base type is checked separately by IsValidType.
bool IsArray(VARTYPE vt) {
    return (vt & VT_ARRAY) != 0;
}
bool IsByRef(VARTYPE vt) {
    return (vt & VT_BYREF) != 0;
}

bool IsScalarType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_BSTR:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI1:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
        return true;
    default:
        return false;
    }
}

// Plain scalars are valid as they are. With VT_ARRAY or VT_BYREF, the base may also be VT_VARIANT,
// but not VT_EMPTY or VT_NULL. So a bare VT_VARIANT, or VT_ARRAY|VT_EMPTY, is rejected.
bool IsValidType(VARTYPE vt) {
    const VARTYPE base = vt & ~(VT_ARRAY | VT_BYREF);
    if (IsArray(vt) || IsByRef(vt))
        return base == VT_VARIANT || (IsScalarType(base) && base != VT_EMPTY && base != VT_NULL);
    return IsScalarType(vt);
}

} // namespace

void VariantInit(VARIANT* v) {
    if (!v)
        return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->ullVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v)
        return E_INVALIDARG;
    if (!IsValidType(v->vt))
        return DISP_E_BADVARTYPE;
    // A by-reference value does not own what it points to, so nothing is freed for it.
    if (!IsByRef(v->vt)) {
        if (IsArray(v->vt)) {
            // If the array cannot be destroyed (for instance while it is locked), the error is
            // returned and v keeps its array and type.
            if (const HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr))
                return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN && v->punkVal) {
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src)
        return E_INVALIDARG;
    // Without this check, clearing dest below would free the very content that is about to be
    // copied.
    if (dest == src)
        return S_OK;
    if (!IsValidType(src->vt))
        return DISP_E_BADVARTYPE;
    // dest is emptied before the copy is made, so a failure further on leaves it VT_EMPTY rather
    // than as it was.
    if (const HRESULT hr = VariantClear(dest); FAILED(hr))
        return hr;
    // The bitwise copy is already complete for numbers and by-reference values; only owned content
    // is duplicated after it.
    VARIANT copy = *src;
    if (!IsByRef(src->vt)) {
        if (IsArray(src->vt)) {
            if (const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray); FAILED(hr))
                return hr;
        } else if (src->vt == VT_BSTR && src->bstrVal) {
            // Copying by byte length keeps odd-length strings and embedded nulls intact; a null
            // BSTR stays null in the copy.
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                 SysStringByteLen(src->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if (src->vt == VT_UNKNOWN && src->punkVal) {
            // Both VARIANTs then share the interface, each holding its own reference.
            src->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}
