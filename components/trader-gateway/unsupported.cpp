// A client message of a kind the trader neither answers itself nor sends to the gateway is
// answered, never dropped in silence, as FIX 4.4 answers it: an application message FIX
// knows gets a BusinessMessageReject (Unsupported Message Type), a MsgType FIX does not
// have a session Reject (Invalid MsgType).
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "interfaces/message_kinds.h"
#include "platform/text/format.h"

#include <array>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kFunction = u"ProcessNewMessage";
// SessionRejectReason: Invalid MsgType.
constexpr std::uint32_t kInvalidMsgType = 11;
// BusinessRejectReason: Unsupported Message Type.
constexpr std::u16string_view kUnsupportedMessageType = u"3";
// Queued (the builders' "1").
constexpr HRESULT kQueued = 1;

// A kind a client may send that needs no answer: the session's own (answered where they
// are handled, or taking effect there: a SequenceReset), and a client's Reject or
// BusinessMessageReject, which FIX never answers.
bool NeedsNoAnswer(MessageType type) {
    return (type != UNKNOWN_MESSAGE_TYPE && type < APPLICATION_MESSAGE_TYPE) ||
           type == kinds::BUSINESS_MESSAGE_REJECT;
}

// A MsgType FIX 4.4 does not have: one that names no kind at all, and one of two characters
// among those of the kind that takes any MsgType beginning with its letter (FIX 4.4 has
// none of those).
bool InvalidMsgType(MessageType type, std::u16string_view msg_type) {
    return type == UNKNOWN_MESSAGE_TYPE ||
           (type == APPLICATION_MESSAGE_TYPE && msg_type.size() != 1);
}

} // namespace

HRESULT CKOV5_Trader::RefuseUnsupported(Record& record) {
    if (NeedsNoAnswer(record.type))
        return S_OK;
    const std::u16string msg_type = ReadField(record.message.Get(), msgType).value_or(u"");
    Trace(kFunction,
          text::FormatW(u"A message of type <%s> is not taken; it is answered.", msg_type.c_str()));
    if (InvalidMsgType(record.type, msg_type)) {
        record.value = static_cast<std::uint32_t>(msgType);
        record.reject_reason = kInvalidMsgType;
        record.SetRejectText(u"Invalid MsgType");
        return FixReject(record);
    }
    return FixBusinessReject(record, msg_type);
}

HRESULT CKOV5_Trader::FixBusinessReject(const Record& client, std::u16string_view ref_msg_type) {
    Trace(u"FixBusinessReject", u"FixBusinessReject Start ...");
    Record reject;
    if (const HRESULT hr =
            BuildSession(kinds::BUSINESS_MESSAGE_REJECT, u"BusinessMessageReject", reject);
        FAILED(hr))
        return hr;
    const std::u16string seq = text::FormatW(u"%u", client.seq);
    const std::array stamps{
        FieldStamp{RefSeqNum, u"RefSeqNum", seq, true},
        FieldStamp{RefMsgType, u"RefMsgType", std::u16string(ref_msg_type), true},
        FieldStamp{BusinessRejectRefID, u"BusinessRejectRefID", client.order_id,
                   !client.order_id.empty()},
        FieldStamp{BusinessRejectReason, u"BusinessRejectReason",
                   std::u16string(kUnsupportedMessageType), true},
        FieldStamp{Text, u"Text", u"Unsupported Message Type", true},
    };
    FieldID failed{};
    if (const HRESULT hr = AppendStamps(reject.message.Get(), stamps, failed); FAILED(hr)) {
        Error(hr, u"FixBusinessReject",
              text::FormatW(u"ISMessage::SetField(%d) error.", static_cast<int>(failed)));
        return hr;
    }
    // An application message: numbered, logged and delivered as the replies are.
    PushOutput(std::move(reject));
    Trace(u"FixBusinessReject", u"FixBusinessReject End ...");
    return kQueued;
}

} // namespace mvr::trader
