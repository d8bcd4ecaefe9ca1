#pragma once
// IReport: the callback a broker hands the gateway when it registers. The gateway
// calls it from its notification threads and only looks at whether it failed.
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

struct IReport : IUnknown {
    static constexpr IID iid = mvr::Guid("{1B684152-2968-11D3-9A25-0040C72DEFFE}");

    // An exchange data message for this broker; times are FILETIMEs.
    virtual HRESULT NewCTCIMessage(LONG dConnection, BSTR bsMessage, ULONG dwMsgId,
                                   ULONGLONG qwTmCreate, ULONGLONG qwTmTrnsmt) = 0;
    // A gateway text, such as a connection status ("SRCON..." / "SRDCN...").
    virtual HRESULT NewKOVMessage(BSTR bsMessage) = 0;

protected:
    ~IReport() = default;
};
