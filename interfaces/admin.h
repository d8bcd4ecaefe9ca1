#pragma once
// IAdmin: the gateway's interface for administrators and monitors, reached from
// other processes. Failures carry error information whose description begins "*S* ".
//
// Clients know it as a dual interface; IDispatch is not offered
// here, so the methods follow IUnknown directly, in their dispatch order.
#include "platform/com/variant.h"

struct IAdmin : IUnknown {
    static constexpr IID iid = mvr::Guid("{4CBCF417-28AD-11D3-9A21-0040C72DEFFE}");

    virtual HRESULT Connect(SHORT dConnection, LONG ldTimeout, BSTR* pRejectedText) = 0;
    // dConnection 3 sets the level of every connection.
    virtual HRESULT SetMonitorLevel(SHORT dConnection, INT dLevel) = 0;
    virtual HRESULT NewCommand(BSTR bsCommand, VARIANT* pvResult) = 0;
    virtual HRESULT Disconnect(SHORT dConnection, VARIANT_BOOL fForce) = 0;
    // pMonitor is asked for IMonitor.
    virtual HRESULT Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pMonitor,
                             SHORT* pdUserId) = 0;
    virtual HRESULT Unregister() = 0;
    virtual HRESULT CheckMessageDate(BSTR bsDate, ULONG* pdwNumOfConnections, ULONG* pdwNumOfInMsgs,
                                     ULONG* pdwNumOfOutMsgs, ULONG* pdwNumUsers) = 0;
    // Six parallel one-dimensional arrays: VT_BSTR, VT_I2, VT_UI4, VT_UI8, VT_UI8, VT_I2.
    virtual HRESULT GetLostMessages(BSTR bsDate, SHORT userId, SAFEARRAY** pbsMsgs,
                                    SAFEARRAY** pdwConnections, SAFEARRAY** pdwMsgIds,
                                    SAFEARRAY** pqwTmCreate, SAFEARRAY** pqwTmTrnsmt,
                                    SAFEARRAY** pdwMsgUserIds) = 0;
    virtual HRESULT IsConnectionOK(SHORT dConnection) = 0;

protected:
    ~IAdmin() = default;
};
