#pragma once
// VARIANT (VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_UI8, VT_BOOL, VT_BSTR, VT_UNKNOWN,
// VT_VARIANT|VT_BYREF is not supported) and one-dimensional SAFEARRAYs of VT_BSTR,
// VT_I2, VT_I4, VT_UI8, VT_VARIANT, VT_UNKNOWN; error codes as Windows gives them.
#include "platform/com/bstr.h"
#include "platform/base/hresult.h"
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
HRESULT VariantClear(VARIANT* v); // frees BSTR, releases IUnknown, destroys arrays
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src); // deep copy; clears dest first
// Conversion among the supported types (VT_BSTR <-> numbers, as Windows does for
// plain decimal text); DISP_E_TYPEMISMATCH otherwise.
// dest may be src (converted in place). Text to number accepts surrounding blanks, a sign
// and a fraction (rounded half to even); a value out of the target's range gives
// DISP_E_OVERFLOW, a type not listed above DISP_E_BADVARTYPE.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, unsigned short flags, VARTYPE vt);
inline constexpr unsigned short VARIANT_NOVALUEPROP = 0x1;
inline constexpr unsigned short VARIANT_ALPHABOOL = 0x2; // VT_BOOL to "True"/"False", not "-1"/"0"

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

// dims must be 1; null when the data would pass 2 GiB.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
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
    // Moving leaves the source VT_EMPTY.
    Variant(Variant&& o) noexcept : VARIANT(o) { o.vt = VT_EMPTY; }
    Variant& operator=(const Variant& o) {
        if (this != &o)
            VariantCopy(this, &o);
        return *this;
    }
    Variant& operator=(Variant&& o) noexcept {
        if (this != &o) {
            VariantClear(this);
            static_cast<VARIANT&>(*this) = o;
            o.vt = VT_EMPTY;
        }
        return *this;
    }
    ~Variant() { VariantClear(this); }

    static Variant I2(SHORT v) {
        return Typed(VT_I2, [&](VARIANT& x) { x.iVal = v; });
    }
    static Variant UI8(ULONGLONG v) {
        return Typed(VT_UI8, [&](VARIANT& x) { x.ullVal = v; });
    }
    static Variant Bool(bool v) {
        return Typed(VT_BOOL, [&](VARIANT& x) { x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    // Holds a new reference to `p` (null allowed).
    static Variant Unknown(IUnknown* p) {
        if (p)
            p->AddRef();
        return Typed(VT_UNKNOWN, [&](VARIANT& x) { x.punkVal = p; });
    }
    // Takes ownership of an allocated BSTR.
    static Variant AdoptBstr(BSTR p) {
        return Typed(VT_BSTR, [&](VARIANT& x) { x.bstrVal = p; });
    }

    // Gives the content to a caller-owned VARIANT (which must be empty) and becomes empty.
    void Detach(VARIANT* out) noexcept {
        *out = *this;
        vt = VT_EMPTY;
    }

private:
    template <class Set> static Variant Typed(VARTYPE type, Set set) {
        Variant v;
        set(v);
        v.vt = type;
        return v;
    }
};

// Owning SAFEARRAY.
class SafeArray {
public:
    SafeArray() = default;
    explicit SafeArray(SAFEARRAY* adopt) : p_(adopt) {}
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    SafeArray(SafeArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    SafeArray& operator=(SafeArray&& o) noexcept {
        if (this != &o) {
            if (p_)
                SafeArrayDestroy(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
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
