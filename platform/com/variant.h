#pragma once
// VARIANT (VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_UI8, VT_BOOL, VT_BSTR, VT_UNKNOWN,
// VT_VARIANT|VT_BYREF is not supported) and one-dimensional SAFEARRAYs of VT_BSTR,
// VT_I2, VT_I4, VT_UI8, VT_VARIANT, VT_UNKNOWN; error codes as Windows gives them.
#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

using VARTYPE = std::uint16_t;
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    WORD wReserved1 = 0, wReserved2 = 0, wReserved3 = 0;
    union {
        LONG lVal;
        SHORT iVal;
        BYTE bVal;
        ULONG ulVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
    };
    VARIANT() : ullVal(0) {}
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);                       // frees BSTR, releases IUnknown, destroys arrays
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src); // deep copy; clears dest first
// Conversion among the supported types (VT_BSTR <-> numbers, as Windows does for
// plain decimal text); DISP_E_TYPEMISMATCH otherwise.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, unsigned short flags, VARTYPE vt);

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
    VARTYPE vt; // element type (Windows keeps it before the descriptor)
};

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds); // dims must be 1
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* sa); // DISP_E_ARRAYISLOCKED while locked
HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound);
UINT SafeArrayGetDim(SAFEARRAY* sa);
UINT SafeArrayGetElemsize(SAFEARRAY* sa);
HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt);
// Copies in/out: a BSTR element is copied, an IUnknown is AddRef'd, a VARIANT deep-copied.
HRESULT SafeArrayGetElement(SAFEARRAY* sa, LONG* indices, void* out);
HRESULT SafeArrayPutElement(SAFEARRAY* sa, LONG* indices, void* value);
HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* sa);
HRESULT SafeArrayLock(SAFEARRAY* sa);
HRESULT SafeArrayUnlock(SAFEARRAY* sa);
HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out);

namespace mvr {

// Owning VARIANT: VariantClear on destruction.
class Variant : public VARIANT {
public:
    Variant() = default;
    explicit Variant(LONG v) { vt = VT_I4, lVal = v; }
    explicit Variant(std::u16string_view text) { vt = VT_BSTR, bstrVal = Bstr(text).Detach(); }
    Variant(const Variant& o) : VARIANT() { VariantCopy(this, &o); }
    Variant(const VARIANT& o) : VARIANT() { VariantCopy(this, &o); }
    Variant& operator=(const Variant& o) {
        if (this != &o)
            VariantCopy(this, &o);
        return *this;
    }
    ~Variant() { VariantClear(this); }
};

// Owning SAFEARRAY.
class SafeArray {
public:
    SafeArray() = default;
    explicit SafeArray(SAFEARRAY* adopt) : p_(adopt) {}
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    SafeArray(SafeArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~SafeArray() {
        if (p_)
            SafeArrayDestroy(p_);
    }
    SAFEARRAY* Get() const { return p_; }
    [[nodiscard]] SAFEARRAY* Detach() { return std::exchange(p_, nullptr); }

private:
    SAFEARRAY* p_ = nullptr;
};

} // namespace mvr
