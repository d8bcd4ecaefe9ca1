#pragma once
// IConfigAndReport: configuration reads from the registry below the host's root,
// and reports of every hosted component.
#include "interfaces/severity.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IConfigAndReport : IUnknown {
    static constexpr IID iid = mvr::Guid("{688C0571-DA7C-4D1D-824A-E9C5FAAE9137}");

    virtual HRESULT Initialize(BSTR bsRootPath, BSTR bsLogSignature) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule,
                           BSTR bsFunction, BSTR bsDescription) = 0;
    // The string keeps its stored terminating NUL inside its length.
    virtual HRESULT GetConfigString(BSTR bsSection, BSTR bsField, BSTR* pbsValue) = 0;
    virtual HRESULT GetConfigNumber(BSTR bsSection, BSTR bsField, ULONG* pdwValue) = 0;
    // Both give an IEnumVARIANT (through IUnknown) of one VT_BSTR per name.
    virtual HRESULT GetConfigEnumKeys(BSTR bsSection, IUnknown** pIEnumKeys) = 0;
    virtual HRESULT GetConfigEnumValues(BSTR bsSection, IUnknown** pIEnumValues) = 0;

protected:
    ~IConfigAndReport() = default;
};
