/*
 * Makes the trader's INIT and TERM messages by wrapping a message object of the configured class.
 * It counts hand-overs against consumer ends, so the trader can give back the references that no
 * listener ended. The inner message is ended and released only by this wrapper's destructor.
 */
#include "components/trader-db/control_message.h"

#include "components/trader-db/trader_class.h"
#include "interfaces/field_id.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"

#include <memory>

namespace mvr::dbtrader {
namespace {

// Ends a message object that follows the count-setting rule.
struct MessageEnd {
    void operator()(ISMessage* message) const {
        message->Terminate();
        message->Release();
    }
};
using EndedMessage = std::unique_ptr<ISMessage, MessageEnd>;

HRESULT AppendField(ISMessage* message, FieldID id, std::u16string_view value) {
    Variant v(value);
    return message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                             static_cast<LONG>(value.size()), &v);
}

} // namespace

HRESULT CControlMessage::Make(const ControlAddress& address, MessageType type,
                              ComPtr<CControlMessage>& out) {
    ComPtr<ISMessage> created;
    if (const HRESULT hr = CoCreateInstance(address.message_class, nullptr, CLSCTX_ALL,
                                            ISMessage::iid, created.PutVoid());
        FAILED(hr))
        return hr;
    // From here on, any early return ends and releases the created message through MessageEnd.
    EndedMessage inner(created.Detach());
    if (const HRESULT hr =
            inner->Initialize(address.config, Bstr(address.scheduler).Get(), type, SERVER_SIDE,
                              Bstr(u"Init/Term").Get(), 32, Bstr(kDbTraderClsidText).Get());
        FAILED(hr))
        return hr;
    if (const HRESULT hr = AppendField(inner.get(), SenderCompID, address.sender); FAILED(hr))
        return hr;
    if (const HRESULT hr = AppendField(inner.get(), TargetCompID, address.target); FAILED(hr))
        return hr;
    out = Create(inner.release());
    return S_OK;
}

CControlMessage::~CControlMessage() {
    MessageEnd{}(inner_);
}

ISMessage* CControlMessage::HandOver() {
    ++handed_;
    AddRef();
    return this;
}

// This only counts the end. The inner message stays alive until this wrapper's last reference
// goes, which the consumer's following Release may be.
HRESULT CControlMessage::Terminate() {
    ++ended_;
    return S_OK;
}

void CControlMessage::Reclaim() {
    // Both counters are zeroed, so a second Reclaim gives nothing back. For example, three
    // hand-overs and one end release two references.
    const int kept = handed_.exchange(0) - ended_.exchange(0);
    for (int i = 0; i < kept; ++i)
        Release();
}

} // namespace mvr::dbtrader
