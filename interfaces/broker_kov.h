#pragma once
// IBrokerKOV: the gateway's interface for broker applications, reached from other
// processes. Failures carry error information whose description begins "*S* ".
//
// Clients know it as a dual interface; IDispatch is not offered
// here, so the methods follow IUnknown directly, in their dispatch order.
#include "platform/com/variant.h"

struct IBrokerKOV : IUnknown {
    static constexpr IID iid = mvr::Guid("{4CBCF414-28AD-11D3-9A21-0040C72DEFFE}");

    // Times are FILETIMEs (100 ns since 1601 UTC).
    virtual HRESULT NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime,
                               ULONG* pdwMsgId, ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) = 0;
    // pIUnkReport is asked for IReport.
    virtual HRESULT Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pIUnkReport,
                             SHORT* pdUserId) = 0;
    virtual HRESULT Unregister() = 0;
    virtual HRESULT IsConnectionOK(SHORT dConn) = 0;
    // Four parallel one-dimensional arrays: VT_BSTR, VT_UI4, VT_UI8, VT_UI8.
    virtual HRESULT GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs, SAFEARRAY** pbsMsgs,
                                    SAFEARRAY** pdwMsgIds, SAFEARRAY** pqwTmCreate,
                                    SAFEARRAY** pqwTmTrnsmt) = 0;
    virtual HRESULT SendLostMessages(SHORT dConn, ULONG dwMsgId) = 0;

protected:
    ~IBrokerKOV() = default;
};
