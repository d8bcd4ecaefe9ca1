#pragma once
// ITrader: the component of a host scheduler that takes the messages its
// listeners receive and hands back the answers.
#include "interfaces/config_and_report.h"
#include "interfaces/lr_hook.h"
#include "interfaces/message.h"

struct ITrader : IUnknown {
    static constexpr IID iid = mvr::Guid("{0B36C091-B4F6-4637-B244-49F2AA25CAC9}");

    virtual HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler,
                               ILRHook* pTraderHook, BSTR* bsCompID, BSTR* bsUbID) = 0;
    virtual HRESULT Terminate(VARIANT_BOOL fKeepLogEntries) = 0;
    // The trader ends only the messages addressed to it; any other is lent for the call and
    // goes on to a listener (interfaces/message_route.h).
    virtual HRESULT NewMessages(LONG cMessages, ISMessage** pvMessages) = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Continue() = 0;
    virtual HRESULT get_CompID(BSTR* pVal) = 0;
    virtual HRESULT get_SubID(BSTR* pVal) = 0;
    virtual HRESULT get_Name(BSTR* pVal) = 0;
    // 5 means error everywhere; the other values are each trader's own.
    virtual HRESULT get_StateId(LONG* pVal) = 0;

protected:
    ~ITrader() = default;
};
