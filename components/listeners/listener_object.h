#pragma once
// The IListener object of both listeners. Every method passes to the listener's core, which
// the core's network thread shares, so an object the host has let go outlives a thread
// that has not ended yet.
#include "components/listeners/listener_settings.h"
#include "interfaces/listener.h"
#include "platform/com/errorinfo.h"
#include "platform/com/guarded.h"

#include <memory>

namespace mvr::listeners {

// Ends a message this listener consumed: the last holder ends and releases it. Returns the
// references left (0 for no message).
inline ULONG EndMessage(ISMessage* message) {
    if (!message)
        return 0;
    message->Terminate();
    return message->Release();
}

// Ends a message this listener refuses, unless it is an INIT or a TERM (those stay with
// their maker) or its kind cannot be told.
inline void EndRefused(ISMessage* message) {
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    if (!message || FAILED(message->get_Type(&type)) || type == INIT_MESSAGE_TYPE ||
        type == TERM_MESSAGE_TYPE)
        return;
    EndMessage(message);
}

template <class Core>
class ListenerObject final : public ComObject<ListenerObject<Core>, IListener, ISupportErrorInfo> {
public:
    ListenerObject() : core_(std::make_shared<Core>()) {}
    // The host terminates first; a listener let go without that still stops its thread.
    ~ListenerObject() override {
        Guarded([&] { return core_->Terminate(); });
    }

    HRESULT Initialize(IConfigAndReport* pIConfRep, BSTR bsScheduler, BSTR bsConfClsid,
                       ILRHook* pILRHook, BSTR* bsCompID, BSTR* bsSubID) override {
        return Guarded([&] {
            return core_->Initialize(pIConfRep, bsScheduler, bsConfClsid, pILRHook, bsCompID,
                                     bsSubID);
        });
    }
    HRESULT Terminate() override {
        return Guarded([&] { return core_->Terminate(); });
    }
    HRESULT NewMessage(ISMessage* pISMessage) override {
        return Guarded([&] { return core_->NewMessage(pISMessage); });
    }
    HRESULT Pause() override {
        core_->Pause();
        return S_OK;
    }
    HRESULT Continue() override {
        core_->Continue();
        return S_OK;
    }
    HRESULT get_StateId(LONG* pVal) override {
        if (!pVal)
            return E_INVALIDARG;
        *pVal = core_->StateId();
        return S_OK;
    }
    HRESULT get_Timeout(LONG* pVal) override {
        if (!pVal)
            return E_INVALIDARG;
        *pVal = static_cast<LONG>(core_->Timeout());
        return S_OK;
    }
    HRESULT put_Timeout(LONG newVal) override {
        core_->SetTimeout(static_cast<DWORD>(newVal));
        return S_OK;
    }
    HRESULT get_CompID(BSTR* pVal) override { return Text(pVal, &ListenerSettings::comp_id); }
    HRESULT get_SubID(BSTR* pVal) override { return Text(pVal, &ListenerSettings::sub_id); }
    HRESULT get_Name(BSTR* pVal) override { return Text(pVal, &ListenerSettings::name); }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IListener::iid ? S_OK : S_FALSE;
    }

private:
    HRESULT Text(BSTR* out, std::u16string ListenerSettings::*field) const {
        if (!out)
            return E_INVALIDARG;
        return Guarded([&] {
            *out = Bstr(core_->Settings().*field).Detach();
            return S_OK;
        });
    }

    std::shared_ptr<Core> core_;
};

} // namespace mvr::listeners
