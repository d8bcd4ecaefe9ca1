#include "test_trader.h"

#include <csignal>

namespace mvr::host::test {
namespace {
constexpr const char16_t* kName = u"Trader";
}

Script CTestTrader::ScriptCopy() const {
    const std::lock_guard lock(mutex_);
    return script_;
}

HRESULT CTestTrader::Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler,
                                ILRHook* pTraderHook, BSTR* bsCompID, BSTR* bsUbID) {
    if (!bsCompID || !bsUbID)
        return E_POINTER;
    const Script script(ComPtr<IConfigAndReport>(pIUnkConfRep),
                        u"Schedulers\\" + std::u16string(BstrView(bsScheduler)) + u"\\Trader");
    Record(kName, u"Initialize");
    // Stands for a fault inside a component, to show what the host does on a crash.
    if (script.Number(u"CrashOnInit", 0) != 0)
        std::raise(SIGSEGV);
    if (const auto wanted = script.Text(u"InitWaitText"); !wanted.empty())
        WaitForEventText(wanted);
    if (const auto result = static_cast<HRESULT>(script.Number(u"InitResult", 0)); FAILED(result))
        return result;
    {
        const std::lock_guard lock(mutex_);
        script_ = script;
        compid_ = script.Text(u"CompID");
        hook_ = ComPtr<ILRHook>(pTraderHook);
    }
    *bsCompID = Bstr(script.Text(u"CompID")).Detach();
    *bsUbID = Bstr(script.Text(u"SubID")).Detach();
    return S_OK;
}

HRESULT CTestTrader::Terminate(VARIANT_BOOL) {
    Record(kName, u"Terminate");
    Hang(ScriptCopy().Number(u"TerminateDelayMs", 0));
    const std::lock_guard lock(mutex_);
    hook_.Reset();
    return S_OK;
}

HRESULT CTestTrader::NewMessages(LONG cMessages, ISMessage** pvMessages) {
    if (cMessages < 1 || !pvMessages)
        return E_INVALIDARG;
    std::u16string compid;
    {
        const std::lock_guard lock(mutex_);
        compid = compid_;
    }
    // The CompIDs of the listeners that will end what the trader passes on.
    const std::u16string passOn = u"," + ScriptCopy().Text(u"PassOn") + u",";
    for (LONG i = 0; i < cMessages; ++i) {
        ISMessage* message = pvMessages[i];
        Record(kName, u"NewMessages " + MessageLabel(message));
        // A message addressed past the trader goes on to a listener, which ends it;
        // one for the trader itself ends here.
        const auto target = MessageTarget(message);
        if (!target || *target == compid ||
            passOn.find(u"," + *target + u",") == std::u16string::npos) {
            message->Terminate();
            message->Release();
        }
    }
    return static_cast<HRESULT>(ScriptCopy().Number(u"NewMessageResult", 0));
}

HRESULT CTestTrader::get_StateId(LONG* pVal) {
    if (!pVal)
        return E_INVALIDARG;
    const Script script = ScriptCopy();
    Record(kName, u"StateId");
    if (const auto result = static_cast<HRESULT>(script.Number(u"StateResult", 0)); FAILED(result))
        return result;
    *pVal = static_cast<LONG>(script.Number(u"State", 3));
    return S_OK;
}

} // namespace mvr::host::test
