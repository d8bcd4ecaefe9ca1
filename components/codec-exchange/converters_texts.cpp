// Texts: alarms, suspensions, notices and credit limits as FIX news, and the
// depository text of an MS message and of the depository messages read back.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_sets.h"
#include "components/codec-exchange/text_view.h"

#include <algorithm>
#include <array>

namespace mvr::xc {

namespace {

struct ReasonText {
    char16_t reason;
    std::u16string_view text;
};

constexpr std::array kAlarmTexts{
    ReasonText{u'1', u"Prices are missing"},
    ReasonText{u'2', u"BID price is missing"},
    ReasonText{u'3', u"ASK price is missing"},
    ReasonText{u'4', u"The Price Spread is too big."},
    ReasonText{u'5', u"Quantities are too small"},
    ReasonText{u'6', u"BID Quantity is too small"},
    ReasonText{u'7', u"ASK Quantity is too small"},
};

constexpr std::array kSuspensionTexts{
    ReasonText{u'1', u"Manual suspension"},
    ReasonText{u'2', u"Suspension because of auction"},
    ReasonText{u'3', u"Suspension because of limit up"},
    ReasonText{u'4', u"Suspension because of limit down"},
    ReasonText{u'5', u"Minimum daily order volume has been covered"},
};

// The text of a reason; empty for a reason the table does not list.
template <std::size_t N>
std::u16string_view TextOf(const std::array<ReasonText, N>& table, char16_t reason) {
    for (const auto& row : table) {
        if (row.reason == reason)
            return row.text;
    }
    return {};
}

// Adds Text unless the reason has none: a news line without a value is left out.
void AddText(FieldSet& fields, std::u16string_view text) {
    if (!text.empty())
        fields.Add(Text, text);
}

} // namespace

namespace conv {

HRESULT ParsePriceAlarm(ParseCall& call) {
    const MessageFields& message = call.message;
    std::u16string reason;
    std::u16string type;
    std::u16string security;
    std::u16string venue;
    if (message.Get(ZarixAlarmReason, reason) != S_OK ||
        message.Get(ZarixAlarmType, type) != S_OK ||
        message.Get(ZarixSecurityID, security) != S_OK || message.Get(ZarixVenueID, venue) != S_OK)
        return kBadFormat;
    const char16_t reason_char = CharAt(reason, 0);
    const char16_t type_char = CharAt(type, 0);
    FieldSet fields;
    if (type_char == u'A')
        fields.Add(AlarmReason, std::u16string_view(&reason_char, 1));
    fields.Add(Headline, std::u16string_view(&type_char, 1))
        .Add(NoRelatedSym, u"1")
        .Add(Symbol, GroupSymbol(security, u"8"))
        .Add(SecurityID, security)
        .Add(SecurityIDSource, u"8")
        .Add(SecurityExchange, venue);
    std::u16string code;
    if (message.Get(ZarixSecurityCode, code) == S_OK)
        fields.Add(NoSecurityAltID, u"1").Add(SecurityAltID, code).Add(SecurityAltIDSource, u"A");
    fields.Add(NoLinesOfText, u"1");
    AddText(fields, TextOf(kAlarmTexts, reason_char));
    return fields.SetEach(message);
}

HRESULT ParseSuspensionText(ParseCall& call) {
    const MessageFields& message = call.message;
    std::u16string reason;
    std::u16string symbol;
    std::u16string venue;
    std::u16string code;
    if (message.Get(ReasonOfSuspension, reason) != S_OK ||
        message.Get(ZarixSecuritySymbol, symbol) != S_OK ||
        message.Get(ZarixVenueID, venue) != S_OK || message.Get(ZarixSecurityCode, code) != S_OK)
        return kBadFormat;
    FieldSet fields;
    fields.Add(NoRelatedSym, u"1")
        .Add(Symbol, GroupSymbol(symbol, u"8"))
        .Add(SecurityID, symbol)
        .Add(SecurityIDSource, u"8")
        .Add(SecurityExchange, venue)
        .Add(NoSecurityAltID, u"1")
        .Add(SecurityAltID, code)
        .Add(SecurityAltIDSource, u"A")
        .Add(NoLinesOfText, u"1");
    AddText(fields, TextOf(kSuspensionTexts, CharAt(reason, 0)));
    return fields.SetEach(message);
}

HRESULT ParseNoticeText(ParseCall& call) {
    FieldSet fields;
    fields.Add(Headline, u"M").Add(NoLinesOfText, u"1");
    std::u16string note;
    if (call.message.Get(ZarixMessageNote, note) == S_OK)
        fields.Add(Text, note);
    return fields.SetAll(call.message);
}

HRESULT ParseCreditLimitText(ParseCall& call) {
    return FieldSet{}
        .Add(Headline, u"C")
        .Add(NoLinesOfText, u"1")
        .Add(Text, u"Credit Limit Information")
        .SetAll(call.message);
}

HRESULT FormatTPZMessage(FormatCall& call) {
    if (call.id != XmlDataLen)
        return E_INVALIDARG;
    const std::u16string_view length_text = call.input.value_or(u"0");
    const auto length = WholePart(length_text);
    // The text is bounded by the output's cap: a length that could not fit is refused
    // before anything is copied.
    if (!length || *length < 0 || static_cast<std::uint64_t>(*length) > kMaxFormattedLength)
        return E_INVALIDARG;
    // A Length wider than its field would be read back by the exchange as another number.
    if (length_text.size() > static_cast<std::size_t>(std::max(call.width, 0)))
        return E_INVALIDARG;
    if (const HRESULT hr = call.out.PutLeft(length_text, call.width); FAILED(hr))
        return hr;
    std::u16string depository;
    const HRESULT found = call.message.Get(XmlData, depository);
    if (FAILED(found))
        return found;
    if (found == S_FALSE)
        return kBadFormat;
    const auto n = static_cast<std::size_t>(*length);
    // A text shorter than its Length would leave the exchange counting characters that are
    // not there.
    if (depository.size() < n)
        return E_INVALIDARG;
    const auto width = static_cast<std::size_t>(std::max(call.width, 0));
    if (const HRESULT hr = call.out.PutAfter(width, std::u16string_view(depository).substr(0, n));
        FAILED(hr))
        return hr;
    call.width += static_cast<int>(n);
    return S_OK;
}

HRESULT ParseTPZMessage(ParseCall& call) {
    Copy(call);
    const std::u16string_view length_text = Trimmed(call.Value());
    const std::size_t after = call.Value().size();
    const std::u16string_view rest = call.input.substr(after);
    bool digits = !length_text.empty();
    for (const char16_t c : length_text)
        digits = digits && c >= u'0' && c <= u'9';
    const auto length = digits ? WholePart(length_text) : std::nullopt;
    // A Length that is no number, or that runs past the text, leaves no way to know where
    // the depository text ends: neither it nor the checksum after it is read.
    if (!length || *length > (1 << 30) || static_cast<std::uint64_t>(*length) > rest.size()) {
        call.width = static_cast<int>(std::min<std::size_t>(call.input.size(), 1u << 30));
        return S_OK;
    }
    const auto n = static_cast<std::size_t>(*length);
    call.width += static_cast<int>(n);
    if (n == 0)
        return S_OK;
    // The length goes in front of the text it counts, where a client reads a data field's
    // length: it is set here, before the text, instead of as the record's own value after it.
    if (const HRESULT hr = call.message.SetView(XmlDataLen, length_text, call.name); FAILED(hr))
        return hr;
    SetLasting(call, {});
    return call.message.Set(XmlData, rest.substr(0, n), u"TPZMessage");
}

} // namespace conv

} // namespace mvr::xc
