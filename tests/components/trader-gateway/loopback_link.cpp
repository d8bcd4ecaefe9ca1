/*
 * Implements the in-process gateway link. Registration stores the connection and sets a presence
 * flag, which IsConnectionOK and Send both check. Send numbers each message and, for a new order
 * (MsgType D), builds an ExecutionReport from the order's own fields. It hands that report back
 * through the reply interface before it returns. The report is framed with BeginString (8),
 * BodyLength (9) and CheckSum (10) fields. After Unregister, Send and IsConnectionOK fail with the
 * not-registered text.
 */
#include "tests/components/trader-gateway/loopback_link.h"

#include "platform/text/format.h"
#include "platform/time/filetime.h"

namespace mvr::trader {
namespace {

// Set in every id that Send hands out, with the counter in the low bits; the third message gets
// 0x80000003.
constexpr std::uint32_t kGatewayIdBit = 0x80000000u;

// The value of `tag` in a tag=value text ("" when absent).
std::u16string ValueOf(std::u16string_view text, std::u16string_view tag) {
    // The key starts with the SOH separator, so "11=" cannot match inside "111=", and a field at
    // the very start of the text is never found.
    const std::u16string key = u"\x01" + std::u16string(tag) + u"=";
    std::size_t at = text.find(key);
    if (at == std::u16string_view::npos)
        return {};
    at += key.size();
    // For a last field with no trailing SOH, find returns npos and the length wraps, so substr
    // takes the rest of the text.
    return std::u16string(text.substr(at, text.find(u'\x01', at) - at));
}

// For a body of "35=8\x01" (5 units), the header is "8=FIX.4.4\x019=5\x01".
std::u16string Framed(std::u16string_view body) {
    std::u16string text = u"8=FIX.4.4\x01"
                          u"9=" +
                          text::FormatW(u"%u", static_cast<unsigned>(body.size())) + u"\x01";
    text += body;
    // The checksum covers header and body, counting each unit by its low byte, modulo 256 and
    // printed as three digits: a sum of 1234 gives "10=210".
    unsigned sum = 0;
    for (const char16_t c : text)
        sum += c & 0xFFu;
    return text + text::FormatW(u"10=%03u\x01", sum % 256);
}

} // namespace

LoopbackLink::LoopbackLink(LinkReplies& replies) : replies_(replies) {}

// The call never fails and leaves the error untouched; user id is 1 with a broker, 0 without.
HRESULT LoopbackLink::Register(const LinkSetup& setup, std::int32_t& user_id, std::u16string&) {
    connection_ = setup.connection;
    present_ = true;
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

// Nothing is ever reported lost.
HRESULT LoopbackLink::LostMessages(std::int16_t, std::uint32_t, std::vector<LostMessage>& out,
                                   std::u16string&) {
    out.clear();
    return S_OK;
}

HRESULT LoopbackLink::Send(std::u16string_view text, std::uint64_t, SentMessage& sent,
                           std::u16string& error) {
    if (!present_) {
        error = u"*S* Client Machine is not Registered in MVR Gateway.";
        return E_FAIL;
    }
    // Pre-incremented so the first id is 1; the counter is atomic, so concurrent sends get
    // distinct numbers.
    const std::uint32_t n = ++next_id_;
    sent = {kGatewayIdBit | n, n, time::NowFileTime(), nullptr};
    // Texts other than new orders are only numbered and get no reply.
    if (ValueOf(text, u"35") != u"D")
        return S_OK;
    const std::u16string number = text::FormatW(u"%u", n);
    // Echoes ClOrdID, Symbol and Side, takes LeavesQty from OrderQty (38) with zero CumQty and
    // AvgPx, and builds OrderID and ExecID from the message number; a field absent from the order
    // comes out empty.
    const std::u16string body = u"35=8\x01"
                                u"37=LB-" +
                                number +
                                u"\x01"
                                u"11=" +
                                ValueOf(text, u"11") +
                                u"\x01"
                                u"17=LBE-" +
                                number +
                                u"\x01"
                                u"150=0\x01"
                                u"39=0\x01"
                                u"55=" +
                                ValueOf(text, u"55") +
                                u"\x01"
                                u"54=" +
                                ValueOf(text, u"54") +
                                u"\x01"
                                u"151=" +
                                ValueOf(text, u"38") +
                                u"\x01"
                                u"14=0\x01"
                                u"6=0\x01";
    // The reply carries the id just assigned to the order, and it is delivered before Send
    // returns.
    replies_.Reply(connection_, Framed(body), sent.id, VARIANT_FALSE, sent.transmitted,
                   sent.transmitted);
    return S_OK;
}

} // namespace mvr::trader
