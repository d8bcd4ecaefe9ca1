// Parse: an exchange text to a new message object, by the layout of its code.
#include "components/codec-exchange/exchange_protocol.h"
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/layout_engine.h"
#include "platform/com/activation.h"
#include "platform/debug/output.h"

#include <algorithm>

namespace mvr::xc {

namespace {

constexpr std::u16string_view kMethod = u"Parse";
constexpr LONG kFieldsHint = 32;

// The fields the message reserves room for: a layout's records with the groups and
// codes its converters add come to about half as many again, so that a message filled
// from a long layout does not grow its storage field by field.
LONG FieldsHint(MessageLayout layout) {
    return std::max(kFieldsHint, static_cast<LONG>(layout.size() + layout.size() / 2));
}

// A message being built: given up unless handed out. One that was initialised is ended
// first, so that the release frees it.
class PendingMessage {
public:
    PendingMessage() = default;
    PendingMessage(const PendingMessage&) = delete;
    PendingMessage& operator=(const PendingMessage&) = delete;
    ~PendingMessage() {
        if (message_ && initialised_)
            message_->Terminate();
    }

    ComPtr<ISMessage>& Ptr() { return message_; }
    ISMessage* operator->() const { return message_.Get(); }
    void Initialised() { initialised_ = true; }
    ISMessage* HandOut() {
        initialised_ = false;
        return message_.Detach();
    }

private:
    ComPtr<ISMessage> message_;
    bool initialised_ = false;
};

// Writes the end line to the debugger output when the parse is over.
struct EndLine {
    bool armed = true;
    ~EndLine() {
        if (armed)
            mvr::debug::Output(u"RUZUV3_Protocol::Parse(End ...)");
    }
};

} // namespace

HRESULT RUZUV3_Protocol::Parse(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) {
    if (!ppIMsgObj)
        return E_POINTER;
    *ppIMsgObj = nullptr;
    mvr::debug::Output(u"RUZUV3_Protocol::Parse(Start ...)");
    try {
        return ParseText(BstrView(bsMessage), msgSide, ppIMsgObj);
    } catch (...) {
        return Reports().Error(DISP_E_EXCEPTION, kMethod, u"Exception error.");
    }
}

HRESULT RUZUV3_Protocol::ParseText(std::u16string_view text, MessageSide side,
                                   ISMessage** out) const {
    PendingMessage message;
    if (const HRESULT hr = messages_.Make(message.Ptr()); FAILED(hr))
        return Reports().Error(hr, kMethod, u"ISMessage::CoCreateInstance error.");

    const auto choice = ChooseParse(text, settings_.exports, settings_.use94_reject_on_md);
    const MessageLayout layout = choice ? LayoutOf(choice->layout) : MessageLayout();
    EndLine end;
    if (layout.empty())
        return Reports().Error(kBadFormat, kMethod, u"Unknown message type error.");

    const Bstr name(choice->name);
    if (const HRESULT hr =
            message->Initialize(Reports().Config(), settings_.scheduler_text.Get(), choice->type,
                                side, name.Get(), FieldsHint(layout), settings_.creator_text.Get());
        FAILED(hr)) {
        end.armed = false;
        return Reports().Error(hr, kMethod, choice->init_error);
    }
    message.Initialised();
    // The fields are collected first and handed to the fresh (empty) message at once.
    // Each thread keeps its sink, so its room is reused from text to text.
    thread_local FieldSink sink;
    sink.Reset(choice->type);
    const MessageFields fields(sink);
    if (!choice->msg_type.empty())
        fields.SetView(msgType, choice->msg_type, u"MsgType");
    if (const HRESULT hr = ParseMessage(ParsePlanOf(choice->layout), fields, text, Reports());
        FAILED(hr))
        return hr;
    if (const HRESULT hr = HandOver(sink, message.Ptr().Get(), Reports()); FAILED(hr))
        return hr;
    *out = message.HandOut();
    return S_OK;
}

} // namespace mvr::xc
