#pragma once
// A remote interface of the tests' own, unknown to the layer until registered: it shows
// that an interface crosses without the layer knowing it, and that one not registered
// is not offered.
#include "platform/com/activation.h"
#include "platform/com/unknown.h"

namespace mvr::rpc::test {

struct IProbe : IUnknown {
    static constexpr IID iid = Guid("{0C3B5E71-94A2-4D8F-A1E6-5B7C9D2E4F60}");
    // `value` doubled; E_INVALIDARG with error information for a negative one.
    virtual HRESULT Twice(LONG value, LONG* doubled) = 0;

protected:
    ~IProbe() = default;
};

// An interface the probe object answers for and nobody registers.
struct IUnregistered : IUnknown {
    static constexpr IID iid = Guid("{0C3B5E71-94A2-4D8F-A1E6-5B7C9D2E4F61}");
    virtual HRESULT Nothing() = 0;

protected:
    ~IUnregistered() = default;
};

inline constexpr CLSID kProbeClsid = Guid("{0C3B5E71-94A2-4D8F-A1E6-5B7C9D2E4F62}");

// Makes IProbe remotable in this process (server and client side).
void RegisterProbe();

ComPtr<IClassFactory> MakeProbeFactory();

} // namespace mvr::rpc::test
