#pragma once
// A message that records whether a consumer ended it (ISMessage::Terminate); every other call
// goes to a real message, which it ends when it goes. A test hands it over with a reference of
// its own beside the one the consumer releases.
#include "components/messages/forwarding_message.h"
#include "platform/com/unknown.h"

#include <atomic>

namespace mvr::test {

class SpyMessage final : public ComObject<SpyMessage, ForwardingMessage<SpyMessage>> {
public:
    explicit SpyMessage(ISMessage* inner) : inner_(inner) {}
    ~SpyMessage() override {
        inner_->Terminate();
        inner_->Release();
    }
    std::atomic<int> terminated{0};

    HRESULT Terminate() override {
        ++terminated;
        return S_OK;
    }
    ISMessage& Inner() { return *inner_; }

private:
    ISMessage* inner_;
};

} // namespace mvr::test
