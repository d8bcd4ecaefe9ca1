// Trade status codes and the single-character codes of orders, trades, quotes and
// market status.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/text_view.h"

namespace mvr::xc::conv {

using namespace std::string_view_literals;

namespace {

// "B" for a buy, "S" for a sell, "?" otherwise.
char16_t SideLetter(const MessageFields& message) {
    // Any result other than S_OK, including a missing Side, yields '?'.
    std::u16string side;
    if (message.Get(Side, side) != S_OK)
        return u'?';
    // Several side codes fold into one letter: "1", "B" and "R" count as a buy, and "2", "5" and
    // "S" count as a sell.
    if (side == u"1" || side == u"B" || side == u"R")
        return u'B';
    if (side == u"2" || side == u"5" || side == u"S")
        return u'S';
    return u'?';
}

// The record's own text is the trade status; the order status it carries is applied to
// the message (OrdStatus) without taking the record's place.
HRESULT TradeStatusWithOrderStatus(ParseCall& call) {
    // The record's text, call.width characters, is stored first, so it stays the field's value
    // even when the message has no OrderStatus or applying it fails.
    SetLasting(call, Field(call.input, call.width));
    std::u16string buffer;
    std::u16string_view order_status;
    // Without an OrderStatus the call still succeeds; the order status is applied only when one is
    // present.
    if (call.message.View(OrderStatus, buffer, order_status) != S_OK)
        return S_OK;
    std::u16string ignored;
    // The text ApplyOrderStatus writes back is dropped, so the record's own value set above is
    // kept.
    return ApplyOrderStatus(order_status, call.message, ignored);
}

// `value` is a constant of the tables below.
HRESULT SetOne(ParseCall& call, FieldID id, std::u16string_view value) {
    return call.message.SetView(id, value, {});
}

// TrdMatchID from the exchange's execution id; false when the message has none.
bool SetTradeMatchId(const MessageFields& message) {
    std::u16string buffer;
    std::u16string_view exec_id;
    // Without an execution id TrdMatchID is left untouched; otherwise Lasting decides between
    // keeping the view itself and having Set take its text, since exec_id may refer into the local
    // buffer.
    if (message.View(ZarixExecID, buffer, exec_id) != S_OK)
        return false;
    // The result is not needed.
    if (MessageFields::Lasting(exec_id, buffer))
        message.SetView(TrdMatchID, exec_id, {});
    else
        message.Set(TrdMatchID, exec_id);
    // True whenever the execution id exists, whatever the two setters returned.
    return true;
}

// Sets `id` by the table of characters. A character it does not list sets nothing: `id` is a
// FIX code, and a blank in its place is no value a client takes.
struct CodeRow {
    // Each character of `codes` selects `value`; for example "ERS" maps E, R and S alike.
    std::u16string_view codes;
    std::u16string_view value;
};

template <std::size_t N> HRESULT SetMapped(ParseCall& call, FieldID id, const CodeRow (&table)[N]) {
    const char16_t c = CharAt(call.input, 0);
    // The field's own value is only the first character, and it is stored whether or not the table
    // maps it.
    SetLasting(call, Field(call.input, 1));
    // Rows are tried in order and the first one holding the character wins; a NUL character
    // matches no row.
    for (const auto& row : table) {
        if (c != u'\0' && row.codes.find(c) != std::u16string_view::npos)
            return SetOne(call, id, row.value);
    }
    // An unlisted character still succeeds, with `id` left unset.
    return S_OK;
}

} // namespace

HRESULT ParseTradeStatus8(ParseCall& call) {
    std::u16string exec_id;
    if (call.message.Get(ZarixExecID, exec_id) == S_OK) {
        const std::u16string side(1, SideLetter(call.message));
        // For example, with ZarixExecID "123" and a buy side, `filled` is "123FB". A blank status
        // makes it the ExecID; X gives "123XB" and U gives "123UB", both with ExecRefID "123FB".
        // Any other status keeps "123".
        const std::u16string filled = exec_id + u"F" + side;
        // The results of these calls are not needed.
        switch (CharAt(call.input, 0)) {
        case u' ':
            call.message.Set(ExecID, filled);
            call.message.Set(ExecType, u"F");
            break;
        case u'X':
            call.message.Set(ExecType, u"H");
            call.message.Set(ExecID, exec_id + u"X" + side);
            call.message.Set(ExecRefID, filled);
            break;
        case u'U':
            call.message.Set(ExecID, exec_id + u"U" + side);
            call.message.Set(ExecRefID, filled);
            break;
        default:
            call.message.Set(ExecID, exec_id);
            break;
        }
    }
    // Without an execution id none of the ids above are set, but the record's value and its order
    // status are still applied.
    return TradeStatusWithOrderStatus(call);
}

HRESULT ParseTradeStatusAE(ParseCall& call) {
    // The table is used only when an execution id exists. For example, 'C' sets
    // TradeReportTransType 0, TradeReportType 6 and MatchStatus 1, and an unlisted status sets
    // none of them. The statuses are distinct, so at most one row applies.
    if (SetTradeMatchId(call.message)) {
        struct Row {
            char16_t status;
            std::u16string_view trans_type, report_type, match_status;
        };
        constexpr Row kRows[] = {{u' ', u"2", u"0", u"0"},
                                 {u'C', u"0", u"6", u"1"},
                                 {u'D', u"0", u"3", u"1"},
                                 {u'E', u"0", u"5", u"1"},
                                 {u'L', u"0", u"1", u"1"}};
        const char16_t status = CharAt(call.input, 0);
        for (const auto& row : kRows) {
            if (row.status == status) {
                call.message.SetView(TradeReportTransType, row.trans_type, {});
                call.message.SetView(TradeReportType, row.report_type, {});
                call.message.SetView(MatchStatus, row.match_status, {});
            }
        }
    }
    return TradeStatusWithOrderStatus(call);
}

HRESULT ParseTradeStatusAR(ParseCall& call) {
    // Unlike the AE form, the record's value and the table are applied even without an execution
    // id, and no order status is applied.
    SetLasting(call, Field(call.input, call.width));
    SetTradeMatchId(call.message);
    struct Row {
        char16_t status;
        std::u16string_view exec_type, report_type;
    };
    constexpr Row kRows[] = {{u'A', u"5", u"2"},
                             {u'C', u"4", u"6"},
                             {u'D', u"5", u"3"},
                             {u'E', u"C", u"5"},
                             {u'L', u"0", u"0"}};
    const char16_t status = CharAt(call.input, 0);
    for (const auto& row : kRows) {
        if (row.status != status)
            continue;
        // The first failing setter ends the call, and the fields set before it remain. For
        // example, 'E' sets ExecType C, TradeReportType 5 and MatchStatus 1.
        if (const HRESULT hr = call.message.SetView(ExecType, row.exec_type, {}); FAILED(hr))
            return hr;
        if (const HRESULT hr = call.message.SetView(TradeReportType, row.report_type, {});
            FAILED(hr))
            return hr;
        return call.message.SetView(MatchStatus, u"1"sv, {});
    }
    // An unlisted status sets nothing and succeeds.
    return S_OK;
}

// Only '0' and '1' are accepted, stored as "0" and "5". Any other character fails with E_FAIL and
// stores nothing.
HRESULT ParseDirectElectronicAccess(ParseCall& call) {
    switch (CharAt(call.input, 0)) {
    case u'0':
        return SetLasting(call, u"0"sv);
    case u'1':
        return SetLasting(call, u"5"sv);
    default:
        return E_FAIL;
    }
}

// This reverses the parse above: "0" gives "0", "5" gives "1", and an absent value is treated as
// empty.
HRESULT FormatDirectElectronicAccess(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    if (value == u"0")
        return call.out.Put(u"0");
    if (value == u"5")
        return call.out.Put(u"1");
    return S_OK; // nothing written: the field stays blank
}

// '1' gives P and '2' gives R; every other character, blank included, gives A.
HRESULT ParseTradingCapacity(ParseCall& call) {
    const char16_t c = CharAt(call.input, 0);
    return SetLasting(call, c == u'1' ? u"P"sv : c == u'2' ? u"R"sv : u"A"sv);
}

HRESULT FormatTradingCapacity(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    // A and any unknown value are written as "0", so a parsed "3" becomes A and is written back as
    // "0", not "3".
    return call.out.Put(value == u"P" ? u"1" : value == u"R" ? u"2" : u"0");
}

HRESULT ParseOrderRelFlag(ParseCall& call) {
    // A first character of C, N, Q or R is replaced by 3, 1, 2 or 4 in a copy, and the rest is
    // kept, so "Qabc" becomes "2abc".
    const std::u16string_view field = Field(call.input, call.width);
    constexpr std::u16string_view kFrom = u"CNQR";
    constexpr std::u16string_view kTo = u"3124";
    const auto at = kFrom.find(CharAt(field, 0));
    // An empty field or an unlisted first character is stored unchanged. A mapped text is left in
    // call.scratch instead, and SetLasting is not called.
    if (field.empty() || at == std::u16string_view::npos)
        return SetLasting(call, field);
    call.scratch.assign(field);
    call.scratch[0] = kTo[at];
    return S_OK;
}

HRESULT ParseLastLiquidityIndicator(ParseCall& call) {
    // A gives 1, N gives 4 and R gives 2; any other character leaves LastLiquidityInd unset.
    static constexpr CodeRow kRows[] = {{u"A", u"1"}, {u"N", u"4"}, {u"R", u"2"}};
    return SetMapped(call, LastLiquidityInd, kRows);
}

// The source's first character is stored. QuoteStatus is set only when ZarixQuoteStatus exists:
// "A" gives 0, "C" with source 'C' gives 17, and anything else, including "C" with another source,
// gives 6.
HRESULT ParseQuoteSource(ParseCall& call) {
    SetLasting(call, Field(call.input, 1));
    std::u16string buffer;
    std::u16string_view status;
    if (call.message.View(ZarixQuoteStatus, buffer, status) != S_OK)
        return S_OK;
    std::u16string_view quote_status = u"6"sv;
    if (status == u"A"sv)
        quote_status = u"0"sv;
    else if (status == u"C"sv && CharAt(call.input, 0) == u'C')
        quote_status = u"17"sv;
    return call.message.SetView(QuoteStatus, quote_status, {});
}

HRESULT ParseSessionStatusCC(ParseCall& call) {
    // C gives 5; E, R or S give 3; H gives 1; J or P give 4; N, O or T give 2.
    static constexpr CodeRow kRows[] = {
        {u"C", u"5"}, {u"ERS", u"3"}, {u"H", u"1"}, {u"JP", u"4"}, {u"NOT", u"2"}};
    return SetMapped(call, TradSesStatus, kRows);
}

} // namespace mvr::xc::conv
