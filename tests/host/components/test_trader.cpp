#include "test_trader.h"

#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/message_route.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace mvr::host::test {
namespace {
constexpr const char16_t* kName = u"Trader";

// A Parcel message `label` from `sender` to `target`, owned by whoever it is handed to.
ISMessage* TraderMessage(std::u16string_view sender, std::u16string_view target,
                         std::u16string_view label) {
    ComPtr<ISMessage> message;
    if (FAILED(CoCreateInstance(classes::kParcel.clsid, nullptr, CLSCTX_ALL, ISMessage::iid,
                                message.PutVoid())) ||
        FAILED(message->Initialize(nullptr, Bstr(u"S1").Get(), APPLICATION_MESSAGE_TYPE,
                                   SERVER_SIDE, Bstr(u"Test").Get(), 3, Bstr(u"test").Get())))
        return nullptr;
    for (const auto& [id, value] : {std::pair{SenderCompID, sender},
                                    std::pair{TargetCompID, target}, std::pair{Text, label}}) {
        Variant v(value);
        message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                          static_cast<LONG>(value.size()), &v);
    }
    return message.Detach();
}

// Hands the host a message `label` for the CompID that the script value `to` names, when it
// names one, on this thread or (with InitSendOnThread) on one started here. With SendOwned the
// message stays the trader's, as its start message is, and `owned` frees it with the trader.
void HandOver(ILRHook* hook, const Script& script, const char16_t* to, std::u16string_view label,
              std::unique_ptr<ControlMessage>& owned) {
    const std::u16string target = script.Text(to);
    if (target.empty())
        return;
    const std::u16string compid = script.Text(u"CompID");
    const auto hand_over = [&] {
        ISMessage* message = TraderMessage(compid, target, label);
        if (message && script.Number(u"SendOwned", 0) != 0) {
            message->Terminate(); // from here on the wrapper's one reference owns it
            owned = std::make_unique<ControlMessage>(ComPtr<ISMessage>::Adopt(message));
            message = owned.get();
        }
        if (message && FAILED(hook->NewMessages(1, &message)))
            Record(kName, std::u16string(label) + u" refused");
    };
    if (script.Number(u"InitSendOnThread", 0) != 0)
        std::thread(hand_over).join();
    else
        hand_over();
}

} // namespace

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
    if (const auto result = static_cast<HRESULT>(script.Number(u"InitResult", 0)); FAILED(result))
        return result;
    {
        const std::lock_guard lock(mutex_);
        script_ = script;
        compid_ = script.Text(u"CompID");
        hook_ = ComPtr<ILRHook>(pTraderHook);
    }
    HandOver(pTraderHook, script, u"InitSendTo", u"from-init", owned_);
    std::this_thread::sleep_for(std::chrono::milliseconds(script.Number(u"InitHoldMs", 0)));
    if (const std::u16string file = script.Text(u"InitHoldUntil");
        !file.empty() && !HoldUntil(file))
        return E_ABORT;
    *bsCompID = Bstr(script.Text(u"CompID")).Detach();
    *bsUbID = Bstr(script.Text(u"SubID")).Detach();
    return S_OK;
}

bool CTestTrader::HoldUntil(const std::u16string& file) {
    const std::filesystem::path path(text::ToUtf8(file));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    std::unique_lock lock(mutex_);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
        if (terminated_cv_.wait_for(lock, std::chrono::milliseconds(10),
                                    [&] { return terminated_; }))
            return false;
    }
    return true;
}

HRESULT CTestTrader::Terminate(VARIANT_BOOL) {
    Record(kName, u"Terminate");
    Hang(ScriptCopy().Number(u"TerminateDelayMs", 0));
    const std::lock_guard lock(mutex_);
    hook_.Reset();
    terminated_ = true;
    terminated_cv_.notify_all();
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
    for (LONG i = 0; i < cMessages; ++i) {
        ISMessage* message = pvMessages[i];
        Record(kName, u"NewMessages " + MessageLabel(message));
        // Only what is addressed to the trader ends here; the rest is lent for the call.
        if (AddressedToTrader(message, compid)) {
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
    ComPtr<ILRHook> hook;
    {
        const std::lock_guard lock(mutex_);
        // Once per trader: a second owned one would free the first while the host may hold it.
        if (!poll_sent_)
            hook = hook_;
        poll_sent_ = true;
    }
    if (hook)
        HandOver(hook.Get(), script, u"PollSendTo", u"from-poll", poll_owned_);
    // Stands for a component that lets an exception out of a call.
    if (script.Number(u"StateThrows", 0) != 0)
        throw std::runtime_error("StateId failed");
    if (const auto result = static_cast<HRESULT>(script.Number(u"StateResult", 0)); FAILED(result))
        return result;
    *pVal = static_cast<LONG>(script.Number(u"State", 3));
    return S_OK;
}

} // namespace mvr::host::test
