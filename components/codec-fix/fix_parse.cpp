// Parse: FIX text to a new message object, in one pass over the text. Messages of our
// own message component take the fields in blocks of views into the text; any other
// message object one SetField per field, through one reused scratch string.
#include "components/codec-fix/fix_protocol.h"
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/guarded.h"
#include "components/codec-fix/secret_mask.h"
#include "interfaces/message_view.h"
#include "platform/com/scratch_bstr.h"

#include <algorithm>
#include <array>

namespace mvr::fix {

namespace {

constexpr std::u16string_view kMethod = u"Parse";
// SetField's position for "append a new slot".
constexpr LONG kAppendSlot = 512;
// How much of the text a report about an unreadable field quotes.
constexpr std::size_t kNearLength = 100;

struct Refusal {
    HRESULT code;
    std::u16string_view description; // empty: refused without a report
};

Refusal RefusalOf(HeaderStatus status) {
    switch (status) {
    case HeaderStatus::Unusable:
        return {E_INVALIDARG, u"Invalid message. Message is following"};
    case HeaderStatus::MissingBeginString:
        return {E_INVALIDARG, u"Invalid message (Missing BeginString). Message is following"};
    case HeaderStatus::IllegalBeginString:
        return {E_INVALIDARG, u"Invalid message (Illegal BeginString). Message is following"};
    case HeaderStatus::MissingBodyLength:
        return {E_INVALIDARG, u"Invalid message (Missing BodyLength). Message is following"};
    case HeaderStatus::ZeroBodyLength:
        return {E_INVALIDARG, u""};
    case HeaderStatus::NegativeBodyLength:
        return {E_FAIL, u"Invalid message (Negative BodyLength). Message is following"};
    case HeaderStatus::IllegalBodyLength:
        return {E_INVALIDARG, u"Invalid message (Illegal BodyLength). Message is following"};
    case HeaderStatus::MissingMsgType:
        return {E_INVALIDARG, u"Invalid message (Missing MsgType). Message is following"};
    case HeaderStatus::IllegalMsgType:
        return {E_INVALIDARG, u"Invalid message (Illegal MsgType). Message is following"};
    case HeaderStatus::UnknownMsgType:
        return {E_INVALIDARG, u"Invalid message (Unknown MsgType). Message is following"};
    case HeaderStatus::Ok:
        break;
    }
    return {S_OK, u""};
}

// A second BeginString, BodyLength or MsgType: the message would say two things.
std::u16string_view RepeatedFieldText(int tag) {
    switch (tag) {
    case 8:
        return u"Invalid message (Repeated BeginString). Message is following";
    case 9:
        return u"Invalid message (Repeated BodyLength). Message is following";
    default:
        return u"Invalid message (Repeated MsgType). Message is following";
    }
}

// Hands the parsed fields to the message in their order. A field the message refuses
// is reported, and ends the parse.
class FieldSink {
public:
    FieldSink(ISMessage* message, const Reporter& reports) : message_(message), reports_(reports) {
        if (FAILED(message->QueryInterface(ISMessageView::iid, view_.PutVoid())))
            view_.Reset();
        value_.vt = VT_BSTR;
    }

    HRESULT Add(int tag, std::u16string_view value) {
        if (!view_)
            return SetOne(tag, value);
        if (held_ == kBlock)
            if (const HRESULT hr = Flush(); FAILED(hr))
                return hr;
        block_[static_cast<std::size_t>(held_++)] = {static_cast<FieldID>(tag),
                                                     static_cast<LONG>(value.size()), value.data()};
        return S_OK;
    }

    // Appends the fields still held; call once the last field was added.
    HRESULT Flush() {
        if (held_ == 0)
            return S_OK;
        LONG done = 0;
        const HRESULT hr = view_->AppendFieldViews(block_.data(), held_, &done);
        if (FAILED(hr)) {
            const MessageFieldView& refused =
                block_[static_cast<std::size_t>(std::clamp(done, LONG{0}, held_ - 1))];
            Report(hr, static_cast<int>(refused.id),
                   std::u16string_view(refused.text, static_cast<std::size_t>(refused.length)));
        }
        held_ = 0;
        return hr;
    }

private:
    static constexpr LONG kBlock = 64;

    HRESULT SetOne(int tag, std::u16string_view value) {
        value_.bstrVal = scratch_.Set(value);
        const HRESULT hr =
            message_->SetField(nullptr, static_cast<FieldID>(tag), STRING_FIELD_TYPE, kAppendSlot,
                               static_cast<LONG>(value.size()), &value_);
        if (FAILED(hr))
            Report(hr, tag, value);
        return hr;
    }

    void Report(HRESULT hr, int tag, std::u16string_view value) const {
        const std::u16string shown(IsSecretTag(tag) ? kMaskedValue : value);
        reports_.Quoting(hr, kMethod, u"ISMessage::SetField(" + shown + u") error.");
    }

    ISMessage* message_;
    const Reporter& reports_;
    ComPtr<ISMessageView> view_;
    std::array<MessageFieldView, kBlock> block_;
    LONG held_ = 0;
    mvr::com::ScratchBstr scratch_;
    VARIANT value_; // borrows the scratch string: never cleared
};

// A MsgType of no kind, however long (FIX's user-defined types may be), is answered by the
// session; an empty one is a garbled header, not a kind: it is refused either way.
bool TakenAsUnknown(const Header& header, bool any_kind) {
    return any_kind &&
           (header.status == HeaderStatus::UnknownMsgType ||
            header.status == HeaderStatus::IllegalMsgType) &&
           !header.msg_type.value.empty();
}

} // namespace

HRESULT CFIX_Protocol::Parse(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) {
    return ParseText(bsMessage, msgSide, false, ppIMsgObj);
}

HRESULT CFIX_Protocol::ParseAnyKind(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) {
    return ParseText(bsMessage, msgSide, true, ppIMsgObj);
}

HRESULT CFIX_Protocol::ParseText(BSTR bsMessage, MessageSide msgSide, bool any_kind,
                                 ISMessage** ppIMsgObj) const {
    if (!ppIMsgObj)
        return E_POINTER;
    *ppIMsgObj = nullptr;
    return Guarded([&] {
        const std::u16string_view text = BstrView(bsMessage);
        const Header header = bsMessage ? ReadHeader(text, settings_.version) : Header{};
        if (header.status != HeaderStatus::Ok && !TakenAsUnknown(header, any_kind)) {
            const Refusal refusal = RefusalOf(header.status);
            if (!refusal.description.empty()) {
                Reports().Error(refusal.code, kMethod, refusal.description);
                Reports().ReceivedText(refusal.code, kMethod, text);
            }
            return refusal.code;
        }
        ComPtr<ISMessage> message;
        if (const HRESULT hr =
                NewMessage(kMethod, header.kind, msgSide, settings_.empty_text.Get(), message);
            FAILED(hr))
            return hr;

        BodyResult body;
        {
            // The sink's hold on the message ends before the message may be terminated.
            FieldSink sink(message.Get(), Reports());
            body = ReadBody(text, header, [&](int tag, std::u16string_view v) {
                return static_cast<long>(sink.Add(tag, v));
            });
            // Fields before the place where reading stopped reach the message first, as
            // they would one by one: a field it refuses is the error that counts.
            if (body.status != BodyStatus::SinkFailed)
                if (const HRESULT hr = sink.Flush(); FAILED(hr))
                    body = {BodyStatus::SinkFailed, body.at, static_cast<long>(hr)};
        }

        HRESULT result = S_OK;
        switch (body.status) {
        case BodyStatus::Ok:
            *ppIMsgObj = message.Detach();
            return S_OK;
        case BodyStatus::SinkFailed:
            result = static_cast<HRESULT>(body.sink_result);
            break;
        case BodyStatus::Unreadable:
            result = E_INVALIDARG;
            Reports().Quoting(result, kMethod,
                              u"Error trying to parse FIX Message near: " +
                                  MaskedExcerpt(text, body.at, kNearLength));
            break;
        case BodyStatus::RepeatedHeader:
            result = E_INVALIDARG;
            Reports().Error(result, kMethod, RepeatedFieldText(body.tag));
            Reports().ReceivedText(result, kMethod, text);
            break;
        case BodyStatus::BodyLengthMismatch:
            result = E_FAIL;
            Reports().Error(result, kMethod, u"BodyLength error in message that follows.");
            Reports().ReceivedText(result, kMethod, text);
            break;
        case BodyStatus::CheckSumMismatch:
            result = E_FAIL;
            Reports().Error(result, kMethod, u"Checksum error in message that follows.");
            Reports().ReceivedText(result, kMethod, text);
            break;
        }
        message->Terminate();
        return result;
    });
}

} // namespace mvr::fix
