// Message-level groups: the instrument block and its alternative identifiers, the
// order attributes and the waiver publications.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_sets.h"
#include "components/codec-exchange/text_view.h"

#include <utility>

namespace mvr::xc {

namespace conv {

HRESULT ParseSecurityGroups(ParseCall& call) {
    const MessageFields& message = call.message;
    FieldSet fields; // copies each value read from a message object as it is added
    std::u16string buffer;
    std::u16string source_buffer;
    std::u16string_view value;
    std::u16string_view source;
    if (message.View(ZarixSecurityID, buffer, value) == S_OK) {
        if (message.View(ZarixSecurityIDSource, source_buffer, source) != S_OK)
            return kBadFormat;
        fields.AddRead(SecurityID, value, buffer).AddRead(SecurityIDSource, source, source_buffer);
    } else if (message.View(ZarixSecuritySymbol, buffer, value) == S_OK) {
        fields.AddRead(SecurityID, value, buffer).AddLasting(SecurityIDSource, u"8");
    } else {
        return kBadFormat;
    }
    if (message.View(ZarixSecurityCode, buffer, value) == S_OK) {
        std::u16string_view isin;
        const bool has_isin = message.View(ZarixSecurityISIN, source_buffer, isin) == S_OK;
        fields.AddLasting(NoSecurityAltID, has_isin ? u"2" : u"1")
            .AddRead(SecurityAltID, value, buffer)
            .AddLasting(SecurityAltIDSource, u"A");
        if (has_isin)
            fields.AddRead(SecurityAltID, isin, source_buffer)
                .AddLasting(SecurityAltIDSource, u"4");
    }
    constexpr std::pair<FieldID, FieldID> kDerivative[] = {{ZarixSecurityType, SecurityType},
                                                           {ZarixStrikePrice, StrikePrice},
                                                           {ZarixPutOrCall, PutOrCall},
                                                           {ZarixOptAttribute, OptAttribute}};
    for (const auto& [from, to] : kDerivative) {
        if (message.View(from, buffer, value) == S_OK)
            fields.AddRead(to, value, buffer);
    }
    const HRESULT venue = message.View(ZarixVenueID, buffer, value);
    if (FAILED(venue))
        return venue;
    if (venue == S_OK)
        fields.AddRead(SecurityExchange, value, buffer);
    return fields.SetAll(message);
}

HRESULT ParseQuoteRequestInstrument(ParseCall& call) {
    const MessageFields& message = call.message;
    message.Set(NoRelatedSym, u"1"); // the count is informative; its result is not needed
    FieldSet fields;
    std::u16string value;
    std::u16string code;
    if (message.Get(ZarixSecuritySymbol, value) == S_OK) {
        fields.Add(SecurityID, value).Add(SecurityIDSource, u"8");
        if (message.Get(ZarixSecurityCode, code) == S_OK)
            fields.Add(NoSecurityAltID, u"1")
                .Add(SecurityAltID, code, u"SecurityAltID ")
                .Add(SecurityAltIDSource, u"A");
    } else {
        std::u16string source;
        if (message.Get(ZarixSecurityID, value) != S_OK ||
            message.Get(ZarixSecurityIDSource, source) != S_OK)
            return kBadFormat;
        fields.Add(SecurityID, value).Add(SecurityIDSource, source);
    }
    constexpr std::pair<FieldID, FieldID> kRequest[] = {{ZarixVenueID, SecurityExchange},
                                                        {ZarixCurrency, Currency},
                                                        {ZarixOrderQty, OrderQty},
                                                        {ZarixSide, Side},
                                                        {ZarixTransactTime, TransactTime}};
    for (const auto& [from, to] : kRequest) {
        if (message.Get(from, value) == S_OK)
            fields.Add(to, value);
    }
    return fields.SetAll(message);
}

HRESULT ParseOrderAttributes(ParseCall& call) {
    std::u16string buffer;
    std::u16string_view liquidity;
    if (call.message.View(LiquidityProvision, buffer, liquidity) != S_OK)
        return S_FALSE;
    // Constants only: nothing can be found missing half way.
    const std::pair<FieldID, std::u16string_view> group[] = {
        {NoOrderAttributes, u"1"},
        {OrderAttributeType, u"2"},
        {OrderAttributeValue, liquidity.starts_with(u"1") ? u"Y" : u"N"}};
    for (const auto& [id, value] : group) {
        if (const HRESULT hr = call.message.SetView(id, value, {}, kGroupPosition); FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT FormatOrderAttributes(FormatCall& call) {
    const MessageFields& message = call.message;
    LONG at = 0;
    std::u16string count_text;
    if (const HRESULT hr = message.Find(NoOrderAttributes, at, count_text); hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    const auto count = WholePart(count_text);
    if (!count || *count < 0)
        return kBadFormat;
    // Each entry is two fields; a count beyond the message's slots ends at its last one.
    const LONG slots = message.Count();
    HRESULT result = S_OK;
    LONG position = at + 1;
    for (std::int64_t n = 0; n < *count; ++n) {
        char16_t type = u'\0';
        char16_t value = u'\0';
        for (int member = 0; member < 2; ++member) {
            if (position >= slots)
                return kBadFormat; // fewer members than the count names
            FieldID id{};
            std::u16string text;
            const HRESULT hr = message.At(position++, id, text);
            if (hr != S_OK || text.empty())
                return FAILED(hr) ? hr : kBadFormat;
            if (id == OrderAttributeType)
                type = text[0];
            else if (id == OrderAttributeValue)
                value = text[0];
        }
        // Only the liquidity provision has a field of its own in the exchange's text.
        if (type != u'2')
            continue;
        const std::u16string_view liquidity = value == u'Y'   ? u"1"
                                              : value == u'N' ? u"0"
                                                              : std::u16string_view(&value, 1);
        result = message.Set(LiquidityProvision, liquidity);
    }
    return result;
}

HRESULT ParseWaiverIndicator(ParseCall& call) {
    const std::u16string_view field = Field(call.input, call.width);
    call.scratch.assign(field); // the indicator itself is kept as well
    unsigned value = 0;
    for (const char16_t c : field)
        value = (value * 10 + static_cast<unsigned>(c - u'0')) % 256;
    if ((value & 0x7F) == 0)
        return S_OK;
    constexpr std::pair<unsigned, char16_t> kReasons[] = {{1, u'3'}, {2, u'0'},  {4, u'1'},
                                                          {8, u'2'}, {16, u'5'}, {32, u'7'}};
    std::u16string reasons;
    for (const auto& [bit, reason] : kReasons) {
        if (value & bit)
            reasons.push_back(reason);
    }
    if (const HRESULT hr =
            call.message.Set(NoTrdRegPublications, Decimal(static_cast<int>(reasons.size())));
        hr != S_OK)
        return hr;
    for (const char16_t reason : reasons) {
        if (const HRESULT hr = call.message.Set(TrdRegPublicationType, u"0"); hr != S_OK)
            return hr;
        if (const HRESULT hr =
                call.message.Set(TrdRegPublicationReason, std::u16string_view(&reason, 1));
            hr != S_OK)
            return hr;
    }
    return S_OK;
}

} // namespace conv

} // namespace mvr::xc
