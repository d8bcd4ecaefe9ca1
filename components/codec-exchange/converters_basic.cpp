// Converters of message codes and simple fields: copies, flags, account and stop
// security fallbacks, zero padding.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/text_view.h"

namespace mvr::xc::conv {

using namespace std::string_view_literals;

namespace {

HRESULT FormatMapped(FormatCall& call, std::u16string_view text) {
    return call.out.PutLeft(text, call.width);
}

// An absent input is formatted as an empty text, so every formatter below treats it as blank.
std::u16string_view ValueOf(const FormatCall& call) {
    return call.input.value_or(std::u16string_view());
}

bool IsBlankValue(std::u16string_view value) {
    return Trimmed(value).empty();
}

} // namespace

// Stores the first call.width characters of the input as the call's lasting value.
HRESULT Copy(ParseCall& call) {
    return SetLasting(call, Field(call.input, call.width));
}

HRESULT WriteLeft(FormatCall& call) {
    return call.out.PutLeft(ValueOf(call), call.width);
}

HRESULT ParseMessageTypeTB(ParseCall& call) {
    SetLasting(call, Field(call.input, call.width)); // the code itself is kept as it stands
    // Every message parsed here gets ExecType "0", whatever its code.
    return call.message.SetView(ExecType, u"0"sv, {});
}

HRESULT ParseMVRMsgType(ParseCall& call) {
    // The whole field is kept as the value, while only its first two characters become MVRMsgType.
    Copy(call);
    const std::u16string_view code = Field(call.input, 2);
    // An empty value is set as a copy is: as none.
    return code.empty() ? call.message.Set(MVRMsgType, code)
                        : call.message.SetView(MVRMsgType, code, {});
}

HRESULT ParseUnlessBlank(ParseCall& call) {
    // A field that starts blank stores nothing and still succeeds.
    if (StartsBlank(call.input))
        return S_OK;
    return Copy(call);
}

HRESULT FormatCSDAccountId(FormatCall& call) {
    std::u16string value(ValueOf(call));
    if (IsBlankValue(value)) {
        // A blank account falls back to the first of ClientID, Account and ClearingAccount that
        // the message holds.
        for (const FieldID id : {ClientID, Account, ClearingAccount}) {
            if (call.message.Get(id, value) == S_OK)
                break;
        }
    }
    return FormatMapped(call, value);
}

HRESULT FormatMaxShow(FormatCall& call) {
    std::u16string quantity;
    // MaxShow takes OrderQty only when the message has no MaxShow of its own, and it is set before
    // the field is written.
    if (call.message.Get(OrderQty, quantity) == S_OK && !call.message.Has(MaxShow)) {
        if (const HRESULT hr = call.message.Set(MaxShow, quantity); FAILED(hr))
            return hr;
    }
    return WriteLeft(call);
}

HRESULT FormatQuoteEntries(FormatCall& call) {
    std::u16string entries;
    // A missing count passes; any count other than exactly "1" is refused.
    if (call.message.Get(NoQuoteEntries, entries) == S_OK && entries != u"1")
        return kBadFormat;
    return WriteLeft(call);
}

HRESULT FormatZeroPadded(FormatCall& call) {
    // A negative width is clamped to zero, and the value is cut to the width and then zero-filled
    // on the left: width 6 and "42" give "000042".
    const std::size_t width = static_cast<std::size_t>(std::max(call.width, 0));
    std::u16string_view value = ValueOf(call).substr(0, width);
    std::u16string text(width - value.size(), u'0');
    text += value;
    return call.out.Put(text);
}

HRESULT FormatStopSecurityID(FormatCall& call) {
    std::u16string value(ValueOf(call));
    if (IsBlankValue(value)) {
        std::u16string ord_type;
        // A blank stop security needs OrdType, and for types "3" and "4" also SecurityID; other
        // types write the blank as it came.
        if (call.message.Get(OrdType, ord_type) != S_OK)
            return kBadFormat;
        if (ord_type == u"3" || ord_type == u"4") {
            if (call.message.Get(SecurityID, value) != S_OK)
                return kBadFormat;
        }
    }
    return FormatMapped(call, value);
}

HRESULT ParseReservedTD(ParseCall& call) {
    Copy(call);
    // The second character becomes SpecialConditions only when both the input and the width reach
    // two characters.
    if (call.input.size() < 2 || call.width < 2)
        return S_OK;
    return call.message.SetView(SpecialConditions, call.input.substr(1, 1), {});
}

HRESULT FormatEditType(FormatCall& call) {
    const char16_t first = CharAt(ValueOf(call), 0);
    // 'S' gives "S", 'q' gives "U", and any other first character gives "C".
    return FormatMapped(call, first == u'S' ? u"S" : first == u'q' ? u"U" : u"C");
}

HRESULT FormatDuplFlag(FormatCall& call) {
    return FormatMapped(call, ValueOf(call) == u"Y" ? u"1" : u"0");
}

HRESULT FormatSDivFlag(FormatCall& call) {
    // Any value starting with "13" is flagged "1".
    return FormatMapped(call, ValueOf(call).starts_with(u"13") ? u"1" : u"0");
}

HRESULT ParseContraMemberId(ParseCall& call) {
    Copy(call);
    // The group of one contra broker carries that broker: a count without its member is a
    // group no client can read. No contra member, no group.
    const std::u16string_view member = Trimmed(call.Value());
    if (member.empty())
        return S_OK;
    // The count is set before its member, at the group position.
    if (const HRESULT hr = call.message.SetView(NoContraBrokers, u"1"sv, {}, kGroupPosition);
        FAILED(hr))
        return hr;
    return call.message.SetView(ContraBroker, member, {}, kGroupPosition);
}

HRESULT ParseMarketBoardIds(ParseCall& call) {
    // Only the first character is kept as the value; the second, when present within the width,
    // becomes BoardId.
    SetLasting(call, Field(call.input, 1));
    if (call.input.size() < 2 || call.width < 2)
        return S_OK;
    return call.message.SetView(BoardId, call.input.substr(1, 1), {});
}

} // namespace mvr::xc::conv
