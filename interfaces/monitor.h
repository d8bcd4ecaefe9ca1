#pragma once
// IMonitor: the callback an administrator hands the gateway when it registers.
// The gateway calls it from its notification threads and only looks at whether
// it failed.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IMonitor : IUnknown {
    static constexpr IID iid = mvr::Guid("{AABFB428-2A28-11D3-9A26-0040C72DEFFE}");

    // lSend: 1 for a control message sent, 0 for one received.
    virtual HRESULT NewCCMMessage(LONG dConnection, BSTR bsMessage, LONG lSend,
                                  ULONGLONG qwTime) = 0;
    // fSend: VARIANT_TRUE for a text a client sent, VARIANT_FALSE for one received.
    virtual HRESULT NewDataMessage(LONG dConnection, BSTR bsMessage, ULONG dwMsgId,
                                   VARIANT_BOOL fSend, ULONGLONG qwTmCreate,
                                   ULONGLONG qwTmTrnsmt) = 0;
    // lState: -1 registered, 0 unregistered.
    virtual HRESULT NewUser(BSTR bsMachine, LONG lState) = 0;
    virtual HRESULT NewKOVError(BSTR bsError, HRESULT hrError) = 0;

protected:
    ~IMonitor() = default;
};
