#pragma once
// A listener that records what it is given and answers as its script says: CompID,
// SubID, InitResult, NewMessageResult, State, StateResult, TerminateDelayMs.
#include "interfaces/listener.h"
#include "script.h"

#include <mutex>

namespace mvr::host::test {

class CTestListener final : public ComObject<CTestListener, IListener> {
public:
    HRESULT Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, BSTR bsConfClsid,
                       ILRHook* pILRHook, BSTR* bsCompID, BSTR* bsSubID) override;
    HRESULT Terminate() override;
    HRESULT NewMessage(ISMessage* pISMessage) override;
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Continue() override { return E_NOTIMPL; }
    HRESULT get_StateId(LONG* pVal) override;
    HRESULT get_Timeout(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Timeout(LONG) override { return E_NOTIMPL; }
    HRESULT get_CompID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_SubID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }

private:
    Script ScriptCopy() const;

    mutable std::mutex mutex_;
    std::u16string name_;
    Script script_;
    ComPtr<ILRHook> hook_;
};

} // namespace mvr::host::test
