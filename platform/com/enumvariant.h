#pragma once
// IEnumVARIANT over owned copies of a list of VARIANTs.
#include "platform/com/variant.h"

#include <vector>

struct IEnumVARIANT : IUnknown {
    static constexpr IID iid = mvr::Guid("{00020404-0000-0000-C000-000000000046}");
    // S_FALSE when fewer than `count` remain; `fetched` may be null.
    virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** out) = 0;

protected:
    ~IEnumVARIANT() = default;
};

namespace mvr {

// A new enumerator owning copies of `items`, with one reference.
ComPtr<IEnumVARIANT> MakeEnumVariant(std::vector<Variant> items);

} // namespace mvr
