// One-dimensional SAFEARRAYs. Element storage is zero-filled, which is a null BSTR,
// a null IUnknown and a VT_EMPTY VARIANT alike, so a new array needs no constructor.
#include "platform/com/variant.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// Feature bits for fFeatures: FADF_HAVEVARTYPE goes on every array made here, and the other three
// mark element types that own something, which DestroyData checks before walking the elements.
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_VARIANT = 0x0800;
// Windows caps the lock count at 65535.
constexpr ULONG kMaxLocks = 0xFFFF;

// One supported element type: its size in bytes and the feature bit SafeArrayCreate adds for it.
struct ElementKind {
    VARTYPE vt;
    ULONG size;
    USHORT features;
};

constexpr ElementKind kKinds[] = {
    {VT_I2, sizeof(SHORT), 0},
    {VT_I4, sizeof(LONG), 0},
    {VT_UI1, sizeof(BYTE), 0},
    {VT_UI4, sizeof(ULONG), 0},
    {VT_I8, sizeof(LONGLONG), 0},
    {VT_UI8, sizeof(ULONGLONG), 0},
    {VT_BOOL, sizeof(VARIANT_BOOL), 0},
    {VT_ERROR, sizeof(HRESULT), 0},
    {VT_BSTR, sizeof(BSTR), FADF_BSTR},
    {VT_UNKNOWN, sizeof(IUnknown*), FADF_UNKNOWN},
    {VT_VARIANT, sizeof(VARIANT), FADF_VARIANT},
};

const ElementKind* KindOf(VARTYPE vt) {
    for (const auto& k : kKinds) {
        if (k.vt == vt)
            return &k;
    }
    return nullptr;
}

// cLocks is a plain field of the shared header, reached through atomic_ref so that lock and unlock
// calls from several threads step it without losing counts.
std::atomic_ref<ULONG> Locks(SAFEARRAY* sa) {
    return std::atomic_ref<ULONG>(sa->cLocks);
}

// One lock taken (up) or released; the count stays within 0..kMaxLocks.
HRESULT StepLocks(SAFEARRAY* sa, bool up) {
    if (!sa)
        return E_INVALIDARG;
    auto locks = Locks(sa);
    ULONG current = locks.load();
    // A CAS loop rather than fetch_add, so the bound is checked against the value actually
    // replaced; a failed compare_exchange_weak reloads current and the check reruns. Locking at
    // 65535 or unlocking at 0 changes nothing.
    do {
        if (up ? current >= kMaxLocks : current == 0)
            return E_UNEXPECTED;
    } while (!locks.compare_exchange_weak(current, up ? current + 1 : current - 1));
    return S_OK;
}

void* ElementAt(SAFEARRAY* sa, ULONG offset) {
    return static_cast<char*>(sa->pvData) + std::size_t{offset} * sa->cbElements;
}

// The element offset of `*indices`, or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* sa, const LONG* indices, ULONG* offset) {
    // Computed in long long so a far-off index cannot wrap. With lLbound 5 and 3 elements, index 7
    // gives offset 2, while 4 and 8 give DISP_E_BADINDEX.
    const auto rel = static_cast<long long>(*indices) - sa->rgsabound[0].lLbound;
    if (rel < 0 || rel >= static_cast<long long>(sa->rgsabound[0].cElements))
        return DISP_E_BADINDEX;
    *offset = static_cast<ULONG>(rel);
    return S_OK;
}

// Releases what element `p` owns and leaves it zeroed.
void ClearElement(VARTYPE vt, void* p) {
    if (vt == VT_BSTR) {
        SysFreeString(*static_cast<BSTR*>(p));
        *static_cast<BSTR*>(p) = nullptr;
    } else if (vt == VT_UNKNOWN) {
        if (auto* unk = std::exchange(*static_cast<IUnknown**>(p), nullptr))
            unk->Release();
    } else if (vt == VT_VARIANT) {
        VariantClear(static_cast<VARIANT*>(p));
    }
}

// Copies `from` (the caller's value form) into uninitialised storage `to`.
HRESULT CopyIn(VARTYPE vt, ULONG size, const void* from, void* to) {
    if (vt == VT_BSTR) {
        const auto src = static_cast<BSTR>(const_cast<void*>(from));
        BSTR copy = nullptr;
        if (src) {
            // Copied by byte length, not as a NUL-terminated string, so embedded NULs and the
            // exact length survive; a null BSTR stays null.
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
            if (!copy)
                return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(to) = copy;
    } else if (vt == VT_UNKNOWN) {
        auto* unk = static_cast<IUnknown*>(const_cast<void*>(from));
        // The destination gets its own reference, released later by ClearElement for an array slot
        // or by the caller for SafeArrayGetElement's out.
        if (unk)
            unk->AddRef();
        *static_cast<IUnknown**>(to) = unk;
    } else if (vt == VT_VARIANT) {
        auto* dest = static_cast<VARIANT*>(to);
        // `to` holds garbage and VariantCopy clears its destination before copying, so it is set
        // to VT_EMPTY first.
        VariantInit(dest);
        return VariantCopy(dest, static_cast<const VARIANT*>(from));
    } else {
        std::memcpy(to, from, size);
    }
    return S_OK;
}

// The value form the caller passes to SafeArrayPutElement for the element at `p`.
const void* ValueForm(VARTYPE vt, const void* p) {
    // BSTR and IUnknown are passed as the pointers themselves, other types as a pointer to the
    // value; converting a stored element to that form lets GetElement and Copy reuse CopyIn.
    if (vt == VT_BSTR)
        return *static_cast<const BSTR*>(p);
    if (vt == VT_UNKNOWN)
        return *static_cast<IUnknown* const*>(p);
    return p;
}

void DestroyData(SAFEARRAY* sa) {
    // Only arrays whose elements own something are walked; never-set zero-filled slots clear as
    // null. An empty array has a null pvData, which free accepts.
    if (sa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_VARIANT)) {
        for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i)
            ClearElement(sa->vt, ElementAt(sa, i));
    }
    std::free(sa->pvData);
    sa->pvData = nullptr;
}

// The data stays below 2 GiB: every destroy and copy walks all of it. (A bound past the
// largest LONG is allowed, as callers rely on: those elements are only out of reach.)
bool FitsLimits(const SAFEARRAYBOUND& bound, ULONG element_size) {
    // Example with 4-byte VT_I4 elements: 536870911 elements take 2147483644 bytes and pass;
    // 536870912 take 2147483648, one past the largest LONG, and creation fails.
    const auto bytes = static_cast<unsigned long long>(bound.cElements) * element_size;
    return bytes <= static_cast<unsigned long long>(std::numeric_limits<LONG>::max());
}

bool ValidOneDim(SAFEARRAY* sa) {
    return sa && sa->cDims == 1;
}

} // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    const ElementKind* kind = KindOf(vt);
    if (!kind || dims != 1 || !bounds)
        return nullptr;
    const ULONG count = bounds[0].cElements;
    if (!FitsLimits(bounds[0], kind->size))
        return nullptr;
    // calloc also zeroes the header, so cLocks starts at 0 and pvData stays null when the array
    // has no elements.
    auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!sa)
        return nullptr;
    if (count > 0) {
        sa->pvData = std::calloc(count, kind->size);
        if (!sa->pvData) {
            std::free(sa);
            return nullptr;
        }
    }
    sa->cDims = 1;
    sa->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | kind->features);
    sa->cbElements = kind->size;
    sa->rgsabound[0] = bounds[0];
    sa->vt = vt;
    return sa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements) {
    SAFEARRAYBOUND bound{elements, lbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
    if (!sa)
        return S_OK;
    // A locked array (a SafeArrayLock or SafeArrayAccessData not yet undone) is left whole and the
    // call fails.
    if (Locks(sa).load() > 0)
        return DISP_E_ARRAYISLOCKED;
    DestroyData(sa);
    std::free(sa);
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!ValidOneDim(sa) || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    *bound = sa->rgsabound[0].lLbound;
    return S_OK;
}

// Example: lower bound 1 with 3 elements gives 3; lower bound 0 with none gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
    if (!ValidOneDim(sa) || !bound)
        return E_INVALIDARG;
    if (dim != 1)
        return DISP_E_BADINDEX;
    // An empty array has an upper bound one below its lower bound.
    *bound = static_cast<LONG>(static_cast<long long>(sa->rgsabound[0].lLbound) +
                               sa->rgsabound[0].cElements - 1);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* sa) {
    return sa ? sa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* sa) {
    return sa ? sa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt) {
    if (!sa || !vt)
        return E_INVALIDARG;
    *vt = sa->vt;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* sa) {
    return StepLocks(sa, true);
}

HRESULT SafeArrayUnlock(SAFEARRAY* sa) {
    return StepLocks(sa, false);
}

// The pointer is handed out under a lock that SafeArrayUnaccessData releases; until then
// SafeArrayDestroy refuses the array.
HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
    if (!sa || !data)
        return E_INVALIDARG;
    if (const HRESULT hr = SafeArrayLock(sa); FAILED(hr))
        return hr;
    *data = sa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
    return SafeArrayUnlock(sa);
}

HRESULT SafeArrayGetElement(SAFEARRAY* sa, LONG* indices, void* out) {
    if (!ValidOneDim(sa) || !indices || !out)
        return E_INVALIDARG;
    ULONG offset = 0;
    if (const HRESULT hr = OffsetOf(sa, indices, &offset); FAILED(hr))
        return hr;
    // The index is checked before locking, and the lock is released whatever CopyIn returns.
    if (const HRESULT hr = SafeArrayLock(sa); FAILED(hr))
        return hr;
    const void* element = ElementAt(sa, offset);
    // out receives its own copy (a new BSTR, an added reference or a copied VARIANT) that the
    // caller frees, releases or clears.
    const HRESULT hr = CopyIn(sa->vt, sa->cbElements, ValueForm(sa->vt, element), out);
    SafeArrayUnlock(sa);
    return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* sa, LONG* indices, void* value) {
    if (!ValidOneDim(sa) || !indices)
        return E_INVALIDARG;
    // A null BSTR or IUnknown is a value; other element types need something to copy.
    if (!value && sa->vt != VT_BSTR && sa->vt != VT_UNKNOWN)
        return E_INVALIDARG;
    ULONG offset = 0;
    if (const HRESULT hr = OffsetOf(sa, indices, &offset); FAILED(hr))
        return hr;
    if (const HRESULT hr = SafeArrayLock(sa); FAILED(hr))
        return hr;
    // Copy first, so a failed copy leaves the old element in place.
    alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
    // fresh is sized and aligned for a VARIANT, the largest kind in kKinds, so any element fits;
    // its bytes are moved into the slot only after the old value is released.
    HRESULT hr = CopyIn(sa->vt, sa->cbElements, value, fresh);
    if (SUCCEEDED(hr)) {
        void* element = ElementAt(sa, offset);
        ClearElement(sa->vt, element);
        std::memcpy(element, fresh, sa->cbElements);
    }
    SafeArrayUnlock(sa);
    return hr;
}

HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out) {
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (!sa)
        return S_OK;
    if (!ValidOneDim(sa))
        return E_INVALIDARG;
    // Same type and bounds; the zero-filled slots let a destroy after a partial copy release
    // exactly the elements already copied.
    SAFEARRAY* copy = SafeArrayCreate(sa->vt, 1, sa->rgsabound);
    if (!copy)
        return E_OUTOFMEMORY;
    for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i) {
        const HRESULT hr =
            CopyIn(sa->vt, sa->cbElements, ValueForm(sa->vt, ElementAt(sa, i)), ElementAt(copy, i));
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *out = copy;
    return S_OK;
}
