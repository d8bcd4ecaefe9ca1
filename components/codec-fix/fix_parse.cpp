// Parse: FIX text to a new message object, in one pass over the text. Each field's
// value reaches the message through one reused scratch string.
#include "components/codec-fix/fix_protocol.h"
#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/guarded.h"
#include "components/codec-fix/scratch_bstr.h"
#include "components/codec-fix/secret_mask.h"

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

} // namespace

HRESULT CFIX_Protocol::Parse(BSTR bsMessage, MessageSide msgSide, ISMessage** ppIMsgObj) {
    if (!ppIMsgObj)
        return E_POINTER;
    *ppIMsgObj = nullptr;
    return Guarded([&] {
        const std::u16string_view text = BstrView(bsMessage);
        const Header header = bsMessage ? ReadHeader(text, settings_.version) : Header{};
        if (header.status != HeaderStatus::Ok) {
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

        ScratchBstr scratch;
        VARIANT value; // borrows the scratch string: never cleared
        value.vt = VT_BSTR;
        const BodyResult body = ReadBody(text, header, [&](int tag, std::u16string_view v) {
            value.bstrVal = scratch.Set(v);
            const HRESULT hr =
                message->SetField(nullptr, static_cast<FieldID>(tag), STRING_FIELD_TYPE,
                                  kAppendSlot, static_cast<LONG>(v.size()), &value);
            if (FAILED(hr)) {
                const std::u16string shown(IsSecretTag(tag) ? kMaskedValue : v);
                Reports().Quoting(hr, kMethod, u"ISMessage::SetField(" + shown + u") error.");
            }
            return static_cast<long>(hr);
        });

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
