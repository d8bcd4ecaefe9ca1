#pragma once
// IListener: a component of the host that carries messages to and from a
// counterparty over a connection of its own.
#include "interfaces/config_and_report.h"
#include "interfaces/lr_hook.h"
#include "interfaces/message.h"

struct IListener : IUnknown {
    static constexpr IID iid = mvr::Guid("{7C42AF49-7717-4AA4-80FB-00F59E5E614B}");

    // bsConfClsid is the listener's key name, which names its configuration section.
    virtual HRESULT Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, BSTR bsConfClsid,
                               ILRHook* pILRHook, BSTR* bsCompID, BSTR* bsSubID) = 0;
    virtual HRESULT Terminate() = 0;
    virtual HRESULT NewMessage(ISMessage* pISMessage) = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Continue() = 0;
    // 5 means error everywhere; the other values are each listener's own.
    virtual HRESULT get_StateId(LONG* pVal) = 0;
    // Milliseconds.
    virtual HRESULT get_Timeout(LONG* pVal) = 0;
    virtual HRESULT put_Timeout(LONG newVal) = 0;
    virtual HRESULT get_CompID(BSTR* pVal) = 0;
    virtual HRESULT get_SubID(BSTR* pVal) = 0;
    virtual HRESULT get_Name(BSTR* pVal) = 0;

protected:
    ~IListener() = default;
};
