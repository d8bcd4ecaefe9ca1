#pragma once
// A trader that records what it is given and answers as its script says: CompID, SubID,
// InitResult, CrashOnInit (raises SIGSEGV), NewMessageResult, State, StateResult, StateThrows
// (StateId throws), TerminateDelayMs, InitSendTo (a CompID the trader hands a message
// "from-init" to from its Initialize; on a thread started there with InitSendOnThread),
// PollSendTo (a CompID it hands a message "from-poll" to from its first StateId), SendOwned
// (those messages are kept by the trader and freed with it, as a start message is), InitHoldMs
// (how long Initialize then takes), InitHoldUntil (a file: Initialize then waits, at most 600 s,
// until it exists; a Terminate meanwhile, as the host stopping sends it, ends the wait and the
// start with E_ABORT). It ends what is addressed to it and leaves the rest to the listener the
// host hands it on to.
#include "components/messages/control_message.h"
#include "interfaces/trader.h"
#include "script.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace mvr::host::test {

class CTestTrader final : public ComObject<CTestTrader, ITrader> {
public:
    HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler, ILRHook* pTraderHook,
                       BSTR* bsCompID, BSTR* bsUbID) override;
    HRESULT Terminate(VARIANT_BOOL fKeepLogEntries) override;
    HRESULT NewMessages(LONG cMessages, ISMessage** pvMessages) override;
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Continue() override { return E_NOTIMPL; }
    HRESULT get_CompID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_SubID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_StateId(LONG* pVal) override;

private:
    Script ScriptCopy() const;
    // False when a Terminate ended the wait.
    bool HoldUntil(const std::u16string& file);

    mutable std::mutex mutex_;
    std::condition_variable terminated_cv_;
    bool terminated_ = false;
    Script script_;
    std::u16string compid_;
    ComPtr<ILRHook> hook_;
    std::unique_ptr<ControlMessage> owned_;      // the hand-over of Initialize it keeps, if any
    std::unique_ptr<ControlMessage> poll_owned_; // the hand-over of StateId it keeps, if any
    bool poll_sent_ = false;
};

} // namespace mvr::host::test
