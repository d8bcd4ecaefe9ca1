#pragma once
// Per-thread error information: what a failed call leaves for its caller.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
    static constexpr IID iid = mvr::Guid("{1CF2B120-547D-101B-8E65-08002B2BD119}");
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* file) = 0;
    virtual HRESULT GetHelpContext(DWORD* context) = 0;

protected:
    ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
    static constexpr IID iid = mvr::Guid("{22F03340-547D-101B-8E65-08002B2BD119}");
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPCOLESTR source) = 0;
    virtual HRESULT SetDescription(LPCOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPCOLESTR file) = 0;
    virtual HRESULT SetHelpContext(DWORD context) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
    static constexpr IID iid = mvr::Guid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Replaces the calling thread's error information (null clears it).
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Takes the calling thread's error information (S_FALSE and null when there is none);
// the thread's slot is cleared.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);

namespace mvr {

// Sets the thread's error information: source the ProgID of `clsid` (none when the
// class has no ProgID), GUID `iid`, the description; returns `hr`, or
// DISP_E_EXCEPTION when `hr` is 0.
HRESULT SetErrorInfoFor(const CLSID& clsid, std::u16string_view description, const IID& iid,
                        HRESULT hr);

// The same with an explicit source text.
HRESULT SetErrorInfoText(std::u16string_view source, std::u16string_view description,
                         const IID& iid, HRESULT hr);

} // namespace mvr
