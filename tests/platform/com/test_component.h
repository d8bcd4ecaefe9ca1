#pragma once
// The interface and class of the small component the activation tests load.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct ITestAdder : IUnknown {
    static constexpr IID iid = mvr::Guid("{6A1F3C52-8E0B-4D7A-9C1E-2B5D7F903A41}");
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // Fails with `hr`, leaving `description` as the thread's error information.
    virtual HRESULT Fail(BSTR description, HRESULT hr) = 0;
    // The component's own live-object count (its ModuleLock).
    virtual HRESULT ModuleCount(LONG* count) = 0;

protected:
    ~ITestAdder() = default;
};

inline constexpr CLSID CLSID_TestAdder = mvr::Guid("{0D4E8B27-5C91-4F3A-A6B2-7E19C4D05F83}");
inline constexpr char16_t kTestAdderProgId[] = u"MvrTest.Adder.1";
inline constexpr char16_t kTestAdderViProgId[] = u"MvrTest.Adder";
