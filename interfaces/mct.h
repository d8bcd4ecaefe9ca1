#pragma once
// IMCT: an exchange transport. The gateway opens it with its IMCTService sink and
// hands it control texts and data frames; the transport keeps no settings of its
// own and asks the sink for each by name.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IMCT : IUnknown {
    static constexpr IID iid = mvr::Guid("{EA3BF6BF-233A-11D3-9A0B-0040C72DEFFE}");

    // Milliseconds; values of 100 or less are refused.
    virtual HRESULT get_Timeout(LONG* pVal) = 0;
    virtual HRESULT put_Timeout(LONG newVal) = 0;
    // pINetNotify is asked for IMCTService.
    virtual HRESULT OpenConnection(LONG cid, IUnknown* pINetNotify, ULONG uldTimeout) = 0;
    virtual HRESULT CloseConnection() = 0;
    virtual HRESULT SendControlMessage(BSTR bsMessage) = 0;
    virtual HRESULT SendDataMessage(BSTR bsMessage) = 0;

protected:
    ~IMCT() = default;
};
