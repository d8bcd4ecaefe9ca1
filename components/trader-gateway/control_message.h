#pragma once
// The INIT and TERM messages the trader hands its host. A listener keeps them unended (they
// stay with their maker), while the host ends a message it cannot route; so these are
// owned by the trader alone: Terminate and Release leave them alive, and the trader frees
// them when it goes. The fields are those of a message object built as any other.
#include "interfaces/message.h"
#include "platform/com/unknown.h"

#include <atomic>

namespace mvr::trader {

class ControlMessage final : public ISMessage {
public:
    explicit ControlMessage(ComPtr<ISMessage> inner) : inner_(std::move(inner)) {}
    ~ControlMessage() = default;
    ControlMessage(const ControlMessage&) = delete;
    ControlMessage& operator=(const ControlMessage&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override { return count_ > 1 ? --count_ : 1; }

    HRESULT Initialize(IConfigAndReport*, BSTR, MessageType, MessageSide, BSTR, LONG,
                       BSTR) override {
        return E_ACCESSDENIED;
    }
    HRESULT Terminate() override { return S_OK; }
    HRESULT SetField(BSTR name, FieldID id, FieldType type, LONG pos, LONG len,
                     VARIANT* value) override {
        return inner_->SetField(name, id, type, pos, len, value);
    }
    HRESULT ClearFieldByID(FieldID id) override { return inner_->ClearFieldByID(id); }
    HRESULT ClearFieldByName(BSTR name) override { return inner_->ClearFieldByName(name); }
    HRESULT ClearFieldByPosition(LONG pos) override { return inner_->ClearFieldByPosition(pos); }
    HRESULT GetFieldByName(BSTR name, FieldID* id, FieldType* type, LONG* pos, LONG* len,
                           VARIANT* value) override {
        return inner_->GetFieldByName(name, id, type, pos, len, value);
    }
    HRESULT GetFieldByID(FieldID id, BSTR* name, FieldType* type, LONG* pos, LONG* len,
                         VARIANT* value) override {
        return inner_->GetFieldByID(id, name, type, pos, len, value);
    }
    HRESULT GetFieldByPosition(LONG pos, FieldID* id, BSTR* name, FieldType* type, LONG* len,
                               VARIANT* value) override {
        return inner_->GetFieldByPosition(pos, id, name, type, len, value);
    }
    HRESULT GetValueByName(BSTR name, FieldID* id, VARIANT* value) override {
        return inner_->GetValueByName(name, id, value);
    }
    HRESULT GetValueByID(FieldID id, VARIANT* value) override {
        return inner_->GetValueByID(id, value);
    }
    HRESULT GetValueByPosition(LONG pos, FieldID* id, VARIANT* value) override {
        return inner_->GetValueByPosition(pos, id, value);
    }
    HRESULT get_Creator(BSTR* out) override { return inner_->get_Creator(out); }
    HRESULT get_Side(MessageSide* out) override { return inner_->get_Side(out); }
    HRESULT get_Type(MessageType* out) override { return inner_->get_Type(out); }
    HRESULT get_Name(BSTR* out) override { return inner_->get_Name(out); }
    HRESULT get_Count(LONG* out) override { return inner_->get_Count(out); }
    HRESULT get_Item(LONG n, VARIANT* out) override { return inner_->get_Item(n, out); }
    HRESULT get__NewEnum(IUnknown** out) override { return inner_->get__NewEnum(out); }

private:
    ComPtr<ISMessage> inner_;
    std::atomic<ULONG> count_{1};
};

} // namespace mvr::trader
