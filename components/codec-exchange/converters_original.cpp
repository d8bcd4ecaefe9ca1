// The original message of a reject: the member's own text, echoed by the exchange, read
// by its kind for the fields a client needs to match the reject to its request.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/text_view.h"
#include "interfaces/message_kinds.h"
#include "platform/debug/output.h"

namespace mvr::xc {

namespace {

// Characters `first` to `last` (both included) of the rejected text; fewer, or none,
// when it is cut short.
std::u16string_view Piece(std::u16string_view text, std::size_t first, std::size_t last) {
    if (first >= text.size())
        return {};
    return text.substr(first, last - first + 1);
}

std::u16string Trim(std::u16string_view piece) {
    std::u16string text(piece);
    TrimBlanks(text);
    return text;
}

// A piece of a text that was cut before it sets nothing; nor does an empty value.
HRESULT SetIfAny(const MessageFields& message, FieldID id, std::u16string_view value) {
    return value.empty() ? S_OK : message.Set(id, value);
}

// The parse side of a converter run on a piece of the rejected text.
std::u16string Converted(ParseFn parse, FieldID id, std::u16string_view piece,
                         const MessageFields& message, HRESULT& hr) {
    std::u16string scratch;
    int width = static_cast<int>(piece.size());
    ParseCall call{id, {}, piece, scratch, width, message};
    hr = parse(call);
    if (FAILED(hr))
        return scratch;
    std::u16string value(call.Value());
    TrimBlanks(value);
    return value;
}

// ClOrdID from the reject's own client order id, when it has one.
void ClOrdIDFromReject(const MessageFields& message) {
    std::u16string id;
    if (message.Get(ZarixClOrdID, id) == S_OK)
        message.Set(ClOrdID, id); // a reject without it is still delivered
}

HRESULT TimeInForceFromLifetime3(std::u16string_view codes, const MessageFields& message) {
    std::u16string_view value;
    switch (CharAt(codes, 0)) {
    case u'C':
        value = u"1";
        break;
    case u'D':
        value = u"0";
        break;
    case u'E':
        value = u"6";
        break;
    default:
        break;
    }
    if (const char16_t condition = CharAt(codes, 1); condition == u'F')
        value = u"4";
    else if (condition == u'I')
        value = u"3";
    if (const char16_t price_type = CharAt(codes, 2); price_type == u'C')
        value = u"0";
    else if (price_type == u'O')
        value = u"2";
    return value.empty() ? S_OK : message.Set(TimeInForce, value);
}

std::u16string_view LifetimeValue(char16_t lifetime) {
    switch (lifetime) {
    case u'C':
        return u"1";
    case u'D':
        return u"0";
    case u'E':
        return u"6";
    default:
        return {};
    }
}

HRESULT TimeInForceFromLifetime2(std::u16string_view codes, const MessageFields& message) {
    const char16_t price_type = CharAt(codes, 0);
    std::u16string_view value = LifetimeValue(CharAt(codes, 1));
    if (price_type == u'O')
        value = u"2";
    else if (price_type == u'C' && value.empty())
        value = u"0";
    return value.empty() ? S_OK : message.Set(TimeInForce, value);
}

// The member's own ids are given back as the member wrote them: without the blanks that
// pad them to their fields, so that the client finds its quote by them.
HRESULT ReadQuote(std::u16string_view text, const MessageFields& message) {
    if (const HRESULT hr = SetIfAny(message, QuoteMsgID, Trim(Piece(text, 108, 123))); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, QuoteID, Trim(Piece(text, 100, 107))); FAILED(hr))
        return hr;
    if (const HRESULT hr = message.Set(QuoteStatus, u"5"); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, SecurityID, Trim(Piece(text, 39, 53))); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, SecurityIDSource, Piece(text, 54, 54)); FAILED(hr))
        return hr;
    struct Amount {
        FieldID id;
        std::size_t first, last;
        ParseFn parse;
    };
    constexpr Amount kAmounts[] = {{BidPx, 58, 66, conv::ParsePrice},
                                   {OfferPx, 79, 87, conv::ParsePrice},
                                   {BidSize, 67, 78, conv::ParseVolume},
                                   {OfferSize, 88, 99, conv::ParseVolume}};
    for (const auto& amount : kAmounts) {
        HRESULT hr = S_OK;
        const std::u16string value =
            Converted(amount.parse, amount.id, Piece(text, amount.first, amount.last), message, hr);
        if (FAILED(hr))
            return hr;
        if (const HRESULT set = SetIfAny(message, amount.id, value); FAILED(set))
            return set;
    }
    return S_OK;
}

// Where a rejected request carries its terms.
struct RequestTerms {
    std::size_t side;
    std::size_t security_first, security_last, source;
    std::size_t quantity_first, quantity_last;
};
constexpr RequestTerms kNewOrderTerms{28, 43, 57, 58, 71, 82};
constexpr RequestTerms kQuoteRequestTerms{26, 27, 41, 42, 46, 57};

// The execution report of a rejected request: nothing of it is open or filled.
HRESULT ReadRejectedRequest(std::u16string_view text, const MessageFields& message,
                            const RequestTerms& at) {
    ClOrdIDFromReject(message);
    HRESULT hr = S_OK;
    const std::u16string quantity = Converted(
        conv::ParseVolume, OrderQty, Piece(text, at.quantity_first, at.quantity_last), message, hr);
    if (FAILED(hr))
        return hr;
    if (hr = SetIfAny(message, LeavesQty, quantity); FAILED(hr))
        return hr;
    if (hr = SetIfAny(message, OrderQty, quantity); FAILED(hr))
        return hr;
    if (hr = message.Set(CumQty, u"0"); FAILED(hr))
        return hr;
    if (hr = SetIfAny(message, SecurityID, Trim(Piece(text, at.security_first, at.security_last)));
        FAILED(hr))
        return hr;
    if (hr = SetIfAny(message, SecurityIDSource, Piece(text, at.source, at.source)); FAILED(hr))
        return hr;
    // The side converter gives the FIX side of the letters it knows; any other character
    // is kept as it stands. The reject carries no short-sell flag, so a short sale comes
    // back as a plain sell.
    const std::u16string side =
        Converted(conv::ParseSide, Side, Piece(text, at.side, at.side), message, hr);
    if (FAILED(hr))
        return hr;
    if (!message.Has(Side)) {
        if (hr = SetIfAny(message, Side, side); FAILED(hr))
            return hr;
    }
    if (hr = message.Set(OrderID, u"NONE"); FAILED(hr))
        return hr;
    if (hr = message.Set(AvgPx, u"0"); FAILED(hr))
        return hr;
    if (hr = message.Set(OrdStatus, u"8"); FAILED(hr))
        return hr;
    message.Set(ExecType, u"8");
    return S_OK;
}

HRESULT ReadNewOrder(std::u16string_view text, const MessageFields& message) {
    if (const HRESULT hr = ReadRejectedRequest(text, message, kNewOrderTerms); FAILED(hr))
        return hr;
    return TimeInForceFromLifetime3(Piece(text, 119, 121), message);
}

// RejectReasonCode made way for the cancel-reject reason; cleared only when present.
HRESULT ClearReasonCode(const MessageFields& message) {
    return message.Has(RejectReasonCode) ? message.Clear(RejectReasonCode) : S_OK;
}

HRESULT ReadCancel(std::u16string_view text, const MessageFields& message) {
    ClOrdIDFromReject(message);
    if (const HRESULT hr = SetIfAny(message, OrderID, Piece(text, 46, 61)); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, OrigClOrdID, Trim(Piece(text, 62, 77))); FAILED(hr))
        return hr;
    SetIfAny(message, MBListId, Trim(Piece(text, 132, 137)));
    if (const HRESULT hr = message.Set(CxlRejResponseTo, u"1"); FAILED(hr))
        return hr;
    return ClearReasonCode(message);
}

HRESULT ReadChange(std::u16string_view text, const MessageFields& message, MessageType type) {
    ClOrdIDFromReject(message);
    if (const HRESULT hr = SetIfAny(message, OrderID, Piece(text, 46, 61)); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, OrigClOrdID, Trim(Piece(text, 131, 146))); FAILED(hr))
        return hr;
    if (type == kinds::EXECUTION_REPORT_CANCEL_REJECT) {
        if (const HRESULT hr = SetIfAny(message, Account, Trim(Piece(text, 107, 118))); FAILED(hr))
            return hr;
        if (const HRESULT hr = ClearReasonCode(message); FAILED(hr))
            return hr;
        return message.Set(CxlRejResponseTo, u"2");
    }
    const HRESULT hr = TimeInForceFromLifetime2(Piece(text, 121, 122), message);
    if (FAILED(hr))
        return hr;
    return message.Set(ExecType, u"8");
}

HRESULT ReadQuoteCancel(std::u16string_view text, const MessageFields& message) {
    if (const HRESULT hr = SetIfAny(message, QuoteMsgID, Trim(Piece(text, 53, 68))); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, QuoteID, Trim(Piece(text, 45, 52))); FAILED(hr))
        return hr;
    if (const HRESULT hr = message.Set(QuoteStatus, u"5"); FAILED(hr))
        return hr;
    if (const HRESULT hr = SetIfAny(message, SecurityID, Trim(Piece(text, 26, 40))); FAILED(hr))
        return hr;
    return SetIfAny(message, SecurityIDSource, Piece(text, 41, 41));
}

HRESULT ReadTradeReport(std::u16string_view text, const MessageFields& message) {
    std::u16string value;
    if (message.Get(ZarixClOrdID, value) == S_OK)
        message.Set(TradeReportID, value);
    constexpr std::pair<char16_t, std::u16string_view> kReportTypes[] = {
        {u'A', u"2"}, {u'C', u"6"}, {u'D', u"3"}, {u'N', u"0"}};
    const char16_t edit = CharAt(text, 231);
    for (const auto& [code, report_type] : kReportTypes) {
        if (code == edit)
            message.Set(TradeReportType, report_type);
    }
    if (message.Get(RejectReasonCode, value) != S_OK)
        return S_OK;
    return message.Set(TradeReportRejectReason, value);
}

// A rejected depository entry, as a business reject of the client's entry ("DE"), which it
// matches by its ClOrdID.
HRESULT ReadDepositoryEntry(const MessageFields& message) {
    if (const HRESULT hr = message.Set(RefMsgType, u"DE"); FAILED(hr))
        return hr;
    std::u16string id;
    if (message.Get(ZarixClOrdID, id) == S_OK) {
        if (const HRESULT hr = message.Set(BusinessRejectRefID, id); FAILED(hr))
            return hr;
    }
    return message.Set(BusinessRejectReason, u"0"); // other: the exchange's reason is the Text
}

HRESULT ReadByKind(std::u16string_view text, const MessageFields& message, MessageType type) {
    switch (CharAt(text, 1)) {
    case u'A':
        return ReadQuote(text, message);
    case u'B':
        return ReadNewOrder(text, message);
    case u'C':
        return ReadCancel(text, message);
    case u'D':
        return ReadChange(text, message, type);
    case u'E':
        return ReadQuoteCancel(text, message);
    case u'I':
        return ReadTradeReport(text, message);
    case u'J':
        return ReadRejectedRequest(text, message, kQuoteRequestTerms);
    case u'S':
        return ReadDepositoryEntry(message);
    default:
        debug::Output(u"RUZUV3_Protocol::OriginalMessage_FC(Unknown Original Message Type M?)");
        return DISP_E_PARAMNOTFOUND;
    }
}

// A rejected cancel: the cancel-reject reason and the status of a reject.
void CancelRejectFields(const MessageFields& message) {
    std::u16string reason;
    const HRESULT read = message.Get(ZarixCxlRejReason, reason);
    if (read == S_OK && FAILED(message.Set(CxlRejReason, reason)))
        return;
    if (SUCCEEDED(read))
        message.Set(OrdStatus, u"8");
}

HRESULT ReadOriginal(ParseCall& call, std::u16string_view text, MessageType type) {
    if (CharAt(text, 0) != u'M') {
        debug::Output(u"RUZUV3_Protocol::OriginalMessage_FC(Unknown Original Message Type)");
        return DISP_E_PARAMNOTFOUND;
    }
    if (CharAt(text, 1) == u'C') {
        CancelRejectFields(call.message);
    } else if (const HRESULT hr = conv::ParsePartyIDs(call); FAILED(hr)) {
        return hr;
    }
    return ReadByKind(text, call.message, type);
}

} // namespace

namespace conv {

HRESULT ParseOriginalMessage(ParseCall& call) {
    MessageType type{};
    if (FAILED(call.message.Type(type)))
        type = kinds::EXECUTION_REPORT;
    if (type == kinds::EXECUTION_REPORT && !call.message.Has(SecurityExchange)) {
        std::u16string venue;
        if (call.message.Get(ZarixVenueID, venue) == S_OK)
            call.message.Set(SecurityExchange, venue);
    }
    const std::u16string_view text = Field(call.input, call.width);
    const HRESULT hr = ReadOriginal(call, text, type);
    if (FAILED(hr) && hr != DISP_E_PARAMNOTFOUND)
        return hr;
    call.scratch.assign(text);
    return hr;
}

} // namespace conv

} // namespace mvr::xc
