#pragma once
// The INIT message the trader sends a listener. Listeners leave INIT with its sender, but
// the host ends (Terminate, then Release) a message it cannot deliver, for instance one
// still queued when it stops. A plain message object would then be freed under the trader,
// which still holds it; this one keeps an ordinary reference count instead: each hand-over
// carries a reference of its own, which a consumer's end gives back, and the trader gives
// back the ones no consumer ended.
#include "interfaces/message.h"

#include <atomic>

namespace mvr::dbtrader {

struct ControlAddress {
    const CLSID& message_class;
    IConfigAndReport* config;
    std::u16string_view scheduler;
    std::u16string_view sender; // the trader's CompID (49), so the host does not route it back
    std::u16string_view target; // the listener's CompID (56)
};

class CControlMessage final : public ComObject<CControlMessage, ISMessage> {
public:
    // A message of `type` (INIT or TERM) from the trader to one listener, made of the
    // configured message class.
    static HRESULT Make(const ControlAddress& address, MessageType type,
                        ComPtr<CControlMessage>& out);

    explicit CControlMessage(ISMessage* inner) : inner_(inner) {}
    ~CControlMessage() override;

    // The pointer to hand to the host, carrying a reference for its consumer.
    ISMessage* HandOver();
    // Gives back the references of hand-overs that no consumer ended: the listener that
    // took them left them with the trader. Only once the host has routed every hand-over.
    void Reclaim();

    // A consumer ends the message: the Release that follows gives back its reference.
    HRESULT Terminate() override;

    HRESULT Initialize(IConfigAndReport* c, BSTR s, MessageType t, MessageSide d, BSTR n, LONG f,
                       BSTR cr) override {
        return inner_->Initialize(c, s, t, d, n, f, cr);
    }
    HRESULT SetField(BSTR n, FieldID id, FieldType t, LONG p, LONG l, VARIANT* v) override {
        return inner_->SetField(n, id, t, p, l, v);
    }
    HRESULT ClearFieldByID(FieldID id) override { return inner_->ClearFieldByID(id); }
    HRESULT ClearFieldByName(BSTR n) override { return inner_->ClearFieldByName(n); }
    HRESULT ClearFieldByPosition(LONG p) override { return inner_->ClearFieldByPosition(p); }
    HRESULT GetFieldByName(BSTR n, FieldID* i, FieldType* t, LONG* p, LONG* l,
                           VARIANT* v) override {
        return inner_->GetFieldByName(n, i, t, p, l, v);
    }
    HRESULT GetFieldByID(FieldID i, BSTR* n, FieldType* t, LONG* p, LONG* l, VARIANT* v) override {
        return inner_->GetFieldByID(i, n, t, p, l, v);
    }
    HRESULT GetFieldByPosition(LONG p, FieldID* i, BSTR* n, FieldType* t, LONG* l,
                               VARIANT* v) override {
        return inner_->GetFieldByPosition(p, i, n, t, l, v);
    }
    HRESULT GetValueByName(BSTR n, FieldID* i, VARIANT* v) override {
        return inner_->GetValueByName(n, i, v);
    }
    HRESULT GetValueByID(FieldID i, VARIANT* v) override { return inner_->GetValueByID(i, v); }
    HRESULT GetValueByPosition(LONG p, FieldID* i, VARIANT* v) override {
        return inner_->GetValueByPosition(p, i, v);
    }
    HRESULT get_Creator(BSTR* v) override { return inner_->get_Creator(v); }
    HRESULT get_Side(MessageSide* v) override { return inner_->get_Side(v); }
    HRESULT get_Type(MessageType* v) override { return inner_->get_Type(v); }
    HRESULT get_Name(BSTR* v) override { return inner_->get_Name(v); }
    HRESULT get_Count(LONG* v) override { return inner_->get_Count(v); }
    HRESULT get_Item(LONG n, VARIANT* v) override { return inner_->get_Item(n, v); }
    HRESULT get__NewEnum(IUnknown** v) override { return inner_->get__NewEnum(v); }

private:
    ISMessage* inner_; // ended with this object
    std::atomic<int> handed_{0}, ended_{0};
};

} // namespace mvr::dbtrader
