/*
 * Stands in for the gateway link inside the process. Registering only sets a presence flag,
 * lost-message requests return nothing, and Send stamps each message with a local id. An
 * ORDER_SINGLE sent while registered is answered at once with a new-order execution report, built
 * through make_ and handed to replies_ on the connection saved at Register. Register must come
 * before Send, and Unregister makes Send and IsConnectionOK fail again.
 */
#include "components/trader-gateway/loopback_link.h"

#include "interfaces/field_id.h"
#include "interfaces/message_kinds.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"
#include "platform/time/filetime.h"

namespace mvr::trader {
namespace {

// ORed onto each counter value that Send gives out.
constexpr std::uint32_t kGatewayIdBit = 0x80000000u;

std::u16string ValueOf(ISMessage* message, FieldID id) {
    Variant v;
    // An absent field, a result other than S_OK, or a value that is not a string gives an empty
    // string, which the report then carries as an empty field.
    if (message->GetValueByID(id, &v) != S_OK || v.vt != VT_BSTR)
        return {};
    return std::u16string(BstrView(v.bstrVal));
}

void Append(ISMessage* message, FieldID id, std::u16string_view value) {
    Variant v(value);
    // Adds the field at the end of the message, with the value's length given in UTF-16 units.
    message->SetField(nullptr, id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                      static_cast<LONG>(value.size()), &v);
}

} // namespace

LoopbackLink::LoopbackLink(LinkReplies& replies, MessageMaker make)
    : replies_(replies), make_(std::move(make)) {}

HRESULT LoopbackLink::Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string&) {
    connection_ = setup.connection;
    present_ = true;
    // Broker setups get user id 1, all others 0.
    user_id = setup.use_broker ? 1 : 0;
    return S_OK;
}

HRESULT LoopbackLink::Unregister(std::u16string&) {
    present_ = false;
    return S_OK;
}

HRESULT LoopbackLink::IsConnectionOK(std::int16_t, std::u16string& error) {
    if (present_)
        return S_OK;
    error = u"*S* Client Machine is not Registered in MVR Gateway.";
    return E_FAIL;
}

HRESULT LoopbackLink::LostMessages(std::int16_t, std::uint32_t, std::vector<LostMessage>& out,
                                   std::u16string&) {
    out.clear();
    return S_OK;
}

HRESULT LoopbackLink::Send(ISMessage* message, SentMessage& sent, std::u16string& error) {
    if (!present_) {
        error = u"*S* Client Machine is not Registered in MVR Gateway.";
        return E_FAIL;
    }
    // Counted before the type check, so every accepted send gets a new id; for example, when n is
    // 3 the first member is 0x80000003, with 3 beside it.
    const std::uint32_t n = ++next_id_;
    sent = {kGatewayIdBit | n, n, time::NowFileTime()};
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    message->get_Type(&type);
    // Other types, and a type that could not be read and so stays UNKNOWN_MESSAGE_TYPE, get no
    // reply.
    if (type != kinds::ORDER_SINGLE)
        return S_OK;
    OwnedMessage report = make_(kinds::EXECUTION_REPORT, u"ExecutionReport");
    // A failed make_ still reports the send as done, only without a reply.
    if (!report)
        return S_OK;
    const std::u16string number = text::FormatW(u"%u", n);
    Append(report.Get(), msgType, u"8");
    Append(report.Get(), OrderID, u"LB-" + number);
    Append(report.Get(), ExecID, u"LBE-" + number);
    Append(report.Get(), ExecType, u"0");
    Append(report.Get(), OrdStatus, u"0");
    Append(report.Get(), ClOrdID, ValueOf(message, ClOrdID));
    Append(report.Get(), Symbol, ValueOf(message, Symbol));
    Append(report.Get(), Side, ValueOf(message, Side));
    // The order quantity becomes LeavesQty, since CumQty is 0.
    Append(report.Get(), LeavesQty, ValueOf(message, OrderQty));
    Append(report.Get(), CumQty, u"0");
    Append(report.Get(), AvgPx, u"0");
    replies_.Reply(std::move(report), sent.id, connection_);
    return S_OK;
}

} // namespace mvr::trader
