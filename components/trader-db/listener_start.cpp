/*
 * Finds the CompIDs of the listeners listed in the scheduler's configuration, and builds the INIT
 * control message for one listener. ListenerKeys enumerates the key names in batches. ReadText
 * reads a key's CompID from the scheduler's own section, and ListenerCompIds falls back to the
 * shared Listeners section. MakeListenerInit creates, initializes and addresses the message, then
 * hands it to a ControlMessage.
 */
#include "components/trader-db/listener_start.h"

#include "components/trader-db/trader_class.h"
#include "interfaces/field_id.h"
#include "platform/com/activation.h"

#include "platform/com/enumvariant.h"
#include "platform/com/variant.h"

#include <algorithm>

namespace mvr::dbtrader {
namespace {

constexpr ULONG kBatch = 64;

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

std::vector<std::u16string> ListenerKeys(IConfigAndReport* config, const std::u16string& section) {
    std::vector<std::u16string> keys;
    ComPtr<IUnknown> unknown;
    if (FAILED(config->GetConfigEnumKeys(Bstr(section).Get(), unknown.Put())) || !unknown)
        return keys;
    ComPtr<IEnumVARIANT> items;
    if (FAILED(unknown.As(items)))
        return keys;
    for (;;) {
        std::vector<Variant> batch(kBatch);
        ULONG fetched = 0;
        if (FAILED(items->Next(kBatch, batch.data(), &fetched)))
            return keys;
        // The min guards against an enumerator that reports more items than were asked for.
        for (ULONG i = 0; i < std::min(fetched, kBatch); ++i)
            if (batch[i].vt == VT_BSTR)
                keys.emplace_back(BstrView(batch[i].bstrVal));
        // A short batch ends the enumeration. A failed Next returns the keys gathered so far.
        if (fetched < kBatch)
            return keys;
    }
}

bool ReadText(IConfigAndReport* config, const std::u16string& section, std::u16string& out) {
    Bstr value;
    if (FAILED(config->GetConfigString(Bstr(section).Get(), Bstr(u"CompID").Get(), value.Put())))
        return false;
    // A stored terminator is not part of the value.
    const auto view = value.View();
    // Everything from the first NUL on is cut off.
    out.assign(view.substr(0, view.find(u'\0')));
    return true;
}

} // namespace

std::vector<std::u16string> ListenerCompIds(IConfigAndReport* config, std::u16string_view scheduler,
                                            std::u16string_view trader_comp_id) {
    std::vector<std::u16string> ids;
    if (!config)
        return ids;
    const std::u16string own = u"Schedulers\\" + std::u16string(scheduler) + u"\\Listeners";
    for (const auto& key : ListenerKeys(config, own)) {
        std::u16string id;
        // A listener without a CompID could not have been created by the host.
        if (!ReadText(config, own + u"\\" + key, id) && !ReadText(config, u"Listeners\\" + key, id))
            continue;
        // An empty CompID, the trader's own and a repeat are skipped, so the first key with a
        // given CompID wins.
        if (id.empty() || id == trader_comp_id ||
            std::find(ids.begin(), ids.end(), id) != ids.end())
            continue;
        ids.push_back(std::move(id));
    }
    return ids;
}

HRESULT MakeListenerInit(const ControlAddress& address, std::unique_ptr<ControlMessage>& out) {
    ComPtr<ISMessage> created;
    if (const HRESULT hr = CoCreateInstance(address.message_class, nullptr, CLSCTX_ALL,
                                            ISMessage::iid, created.PutVoid());
        FAILED(hr))
        return hr;
    EndedMessage inner(created.Detach());
    if (const HRESULT hr = inner->Initialize(
            address.config, Bstr(address.scheduler).Get(), INIT_MESSAGE_TYPE, SERVER_SIDE,
            Bstr(u"Init/Term").Get(), 32, Bstr(kDbTraderClsidText).Get());
        FAILED(hr))
        return hr;
    if (const HRESULT hr = AppendField(inner.get(), SenderCompID, address.sender); FAILED(hr))
        return hr;
    if (const HRESULT hr = AppendField(inner.get(), TargetCompID, address.target); FAILED(hr))
        return hr;
    // The message is ended once here, then taken out of inner without MessageEnd running. The
    // ControlMessage gets the one reference without a second Terminate.
    inner->Terminate(); // from here on the control message's one reference owns it
    out = std::make_unique<ControlMessage>(ComPtr<ISMessage>::Adopt(inner.release()));
    return S_OK;
}

} // namespace mvr::dbtrader
