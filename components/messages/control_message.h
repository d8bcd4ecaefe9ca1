#pragma once
// The INIT and TERM messages a trader hands its host. A listener keeps them unended (they
// stay with their maker), while the host ends a message it cannot route, for instance one
// still queued when it stops; so these are owned by the trader alone: Terminate and Release
// leave them alive, and the trader frees them once the host has routed every hand-over.
// The fields are those of a message object built as any other.
#include "components/messages/forwarding_message.h"
#include "platform/com/unknown.h"

#include <atomic>

namespace mvr {

class ControlMessage final : public ForwardingMessage<ControlMessage> {
public:
    // `inner` is already ended: its one reference is this object's.
    explicit ControlMessage(ComPtr<ISMessage> inner) : inner_(std::move(inner)) {}
    ~ControlMessage() = default;
    ControlMessage(const ControlMessage&) = delete;
    ControlMessage& operator=(const ControlMessage&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override;

    // A consumer may not rebuild a message its maker hands out again and again.
    HRESULT Initialize(IConfigAndReport*, BSTR, MessageType, MessageSide, BSTR, LONG,
                       BSTR) override {
        return E_ACCESSDENIED;
    }
    HRESULT Terminate() override { return S_OK; }

    ISMessage& Inner() { return *inner_.Get(); }

private:
    ComPtr<ISMessage> inner_;
    std::atomic<ULONG> count_{1};
};

} // namespace mvr
