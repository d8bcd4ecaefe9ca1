/*
 * Implements a listener that records each call under its configured key and answers from script
 * values read at call time. Initialize stores the name, script and hook under mutex_. Terminate
 * and NewMessage copy what they need under the lock and then call out without it, so a scripted
 * hang in Terminate leaves those calls free to run.
 */
#include "test_listener.h"

namespace mvr::host::test {

Script CTestListener::ScriptCopy() const {
    const std::lock_guard lock(mutex_);
    return script_;
}

HRESULT CTestListener::Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, BSTR bsConfClsid,
                                  ILRHook* pILRHook, BSTR* bsCompID, BSTR* bsSubID) {
    if (!bsCompID || !bsSubID)
        return E_POINTER;
    const std::u16string key(BstrView(bsConfClsid));
    // For scheduler "S1" and key "A_L1" this gives "Schedulers\S1\Listeners\A_L1".
    const Script script(ComPtr<IConfigAndReport>(pIConfRep),
                        u"Schedulers\\" + std::u16string(BstrView(bsScheduler)) + u"\\Listeners\\" +
                            key);
    {
        const std::lock_guard lock(mutex_);
        name_ = key;
        script_ = script;
        hook_ = ComPtr<ILRHook>(pILRHook);
    }
    Record(key, u"Initialize");
    // A default of 0 is S_OK; a failure returns before the out parameters are set.
    if (const auto result = static_cast<HRESULT>(script.Number(u"InitResult", 0)); FAILED(result))
        return result;
    *bsCompID = Bstr(script.Text(u"CompID")).Detach();
    *bsSubID = Bstr(script.Text(u"SubID")).Detach();
    return S_OK;
}

HRESULT CTestListener::Terminate() {
    std::u16string name;
    {
        const std::lock_guard lock(mutex_);
        name = name_;
    }
    Record(name, u"Terminate");
    // Hangs without holding mutex_.
    Hang(ScriptCopy().Number(u"TerminateDelayMs", 0));
    const std::lock_guard lock(mutex_);
    hook_.Reset();
    return S_OK;
}

HRESULT CTestListener::NewMessage(ISMessage* pISMessage) {
    if (!pISMessage)
        return E_POINTER;
    std::u16string name;
    {
        const std::lock_guard lock(mutex_);
        name = name_;
    }
    Record(name, u"NewMessage " + MessageLabel(pISMessage));
    // The listener is a message's last user: it ends it.
    pISMessage->Terminate();
    // Drops the reference that was handed in with the call.
    pISMessage->Release();
    return static_cast<HRESULT>(ScriptCopy().Number(u"NewMessageResult", 0));
}

HRESULT CTestListener::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    const Script script = ScriptCopy();
    {
        const std::lock_guard lock(mutex_);
        Record(name_, u"StateId");
    }
    if (const auto result = static_cast<HRESULT>(script.Number(u"StateResult", 0)); FAILED(result))
        return result;
    *pVal = static_cast<LONG>(script.Number(u"State", 2));
    return S_OK;
}

} // namespace mvr::host::test
