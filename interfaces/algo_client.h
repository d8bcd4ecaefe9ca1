#pragma once
// IAlgoClient: an algorithmic client component named by CLSID in the gateway's
// configuration. No deliverable of this system implements it; the gateway creates
// it, initialises it with its IAlgoBroker and terminates it at stop.
//
// Clients know it as a dual interface; IDispatch is not offered
// here, so the methods follow IUnknown directly, in their dispatch order.
#include "interfaces/algo_broker.h"

struct IAlgoClient : IUnknown {
    static constexpr IID iid = mvr::Guid("{D9385BFD-58E8-44EB-B2A6-6241FE1112F3}");

    // bsKeyPath: the client's registry key below HKEY_LOCAL_MACHINE.
    virtual HRESULT Initialize(BSTR bsKeyPath, IAlgoBroker* pIAlgoBroker) = 0;
    // The gateway always passes 0.
    virtual HRESULT Terminate(LONG ldReserved) = 0;

protected:
    ~IAlgoClient() = default;
};
