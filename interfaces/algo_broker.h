#pragma once
// IAlgoBroker: the broker operations the gateway offers an algorithmic client it
// created itself. The object already carries the client's slot, so Register needs
// no identity.
//
// Clients know it as a dual interface; IDispatch is not offered
// here, so the methods follow IUnknown directly, in their dispatch order.
#include "platform/com/variant.h"

struct IAlgoBroker : IUnknown {
    static constexpr IID iid = mvr::Guid("{D5D7D68B-83A9-4314-8A39-E4EEFDBEEC68}");

    virtual HRESULT NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime,
                               ULONG* pdwMsgId, ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) = 0;
    virtual HRESULT Register(IUnknown* pIUnkReport, SHORT* pdUserId) = 0;
    virtual HRESULT Unregister() = 0;
    virtual HRESULT IsConnectionOK(SHORT dConn) = 0;
    virtual HRESULT GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs, SAFEARRAY** pbsMsgs,
                                    SAFEARRAY** pdwMsgIds, SAFEARRAY** pqwTmCreate,
                                    SAFEARRAY** pqwTmTrnsmt) = 0;
    virtual HRESULT SendLostMessages(SHORT dConn, ULONG dwMsgId) = 0;

protected:
    ~IAlgoBroker() = default;
};
