// Message-level groups: the instrument block and its alternative identifiers, the
// order attributes and the waiver publications.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_sets.h"
#include "components/codec-exchange/text_view.h"

#include <bit>
#include <iterator>
#include <optional>
#include <utility>

namespace mvr::xc {

std::u16string_view GroupSymbol(std::u16string_view security_id, std::u16string_view source) {
    return source == u"8" ? security_id : u"[N/A]";
}

namespace conv {

namespace {

using namespace std::string_view_literals;

// The fields of a derivative, copied as they are when present.
constexpr std::pair<FieldID, FieldID> kDerivative[] = {{ZarixSecurityType, SecurityType},
                                                       {ZarixStrikePrice, StrikePrice},
                                                       {ZarixPutOrCall, PutOrCall},
                                                       {ZarixOptAttribute, OptAttribute}};

// Appends a field the sink holds under another id. The ids are template arguments so
// that their slots are known when built. The values below are passed on as the sink keeps
// them: read back, the copy is cut at the same NUL as the original.
template <FieldID From, FieldID To> void AppendIfHeld(FieldSink& sink) {
    if (const auto value = sink.HeldUncut(From))
        sink.AppendView(To, *value);
}

template <std::size_t... I> void AppendDerivative(FieldSink& sink, std::index_sequence<I...>) {
    (AppendIfHeld<kDerivative[I].first, kDerivative[I].second>(sink), ...);
}

// The instrument block over a sink of its own. Only the security itself can be found
// missing, and that is known before anything is appended.
HRESULT AppendSecurityGroups(FieldSink& sink) {
    std::u16string_view security;
    std::u16string_view source = u"8";
    if (const auto id = sink.HeldUncut(ZarixSecurityID)) {
        const auto id_source = sink.HeldUncut(ZarixSecurityIDSource);
        if (!id_source)
            return kBadFormat;
        security = *id;
        source = *id_source;
    } else if (const auto symbol = sink.HeldUncut(ZarixSecuritySymbol)) {
        security = *symbol;
    } else {
        return kBadFormat;
    }
    sink.AppendView(SecurityID, security);
    sink.AppendView(SecurityIDSource, source);
    if (const auto code = sink.HeldUncut(ZarixSecurityCode)) {
        const auto isin = sink.HeldUncut(ZarixSecurityISIN);
        sink.AppendView(NoSecurityAltID, isin ? u"2"sv : u"1"sv);
        sink.AppendView(SecurityAltID, *code);
        sink.AppendView(SecurityAltIDSource, u"A");
        if (isin) {
            sink.AppendView(SecurityAltID, *isin);
            sink.AppendView(SecurityAltIDSource, u"4");
        }
    }
    AppendDerivative(sink, std::make_index_sequence<std::size(kDerivative)>());
    AppendIfHeld<ZarixVenueID, SecurityExchange>(sink);
    return S_OK;
}

// The instrument block over a message object: every value is read (and copied where it
// is the message's) before any is set, so that a field found missing or a failed read
// leaves the message untouched. Cold: the codec's Parse collects into a sink of its own.
[[gnu::cold]] HRESULT SetSecurityGroups(const MessageFields& message) {
    FieldSet fields;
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
        fields.AddLasting(NoSecurityAltID, has_isin ? u"2"sv : u"1"sv)
            .AddRead(SecurityAltID, value, buffer)
            .AddLasting(SecurityAltIDSource, u"A");
        if (has_isin)
            fields.AddRead(SecurityAltID, isin, source_buffer)
                .AddLasting(SecurityAltIDSource, u"4");
    }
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

// The one order attribute the exchange reports: liquidity provision, "1" meaning yes.
constexpr std::u16string_view LiquidityAttribute(std::u16string_view liquidity) {
    return liquidity.starts_with(u"1") ? u"Y"sv : u"N"sv; // views of known length
}

// The order attributes over a sink of its own.
HRESULT AppendOrderAttributes(FieldSink& sink) {
    const auto liquidity = sink.Held(LiquidityProvision);
    if (!liquidity)
        return S_FALSE;
    sink.AppendView(NoOrderAttributes, u"1");
    sink.AppendView(OrderAttributeType, u"2");
    sink.AppendView(OrderAttributeValue, LiquidityAttribute(*liquidity));
    return S_OK;
}

// The order attributes over a message object (cold, as SetSecurityGroups).
[[gnu::cold]] HRESULT SetOrderAttributes(const MessageFields& message) {
    std::u16string buffer;
    std::u16string_view liquidity;
    if (message.View(LiquidityProvision, buffer, liquidity) != S_OK)
        return S_FALSE;
    // Constants only: nothing can be found missing half way.
    const std::pair<FieldID, std::u16string_view> group[] = {
        {NoOrderAttributes, u"1"},
        {OrderAttributeType, u"2"},
        {OrderAttributeValue, LiquidityAttribute(liquidity)}};
    for (const auto& [id, value] : group) {
        if (const HRESULT hr = message.SetView(id, value, {}, kGroupPosition); FAILED(hr))
            return hr;
    }
    return S_OK;
}

} // namespace

HRESULT ParseSecurityGroups(ParseCall& call) {
    if (FieldSink* sink = OwnSink(call.message))
        return AppendSecurityGroups(*sink);
    return SetSecurityGroups(call.message);
}

HRESULT ParseQuoteRequestInstrument(ParseCall& call) {
    const MessageFields& message = call.message;
    message.SetView(NoRelatedSym, u"1", {}); // the count is informative; its result is not needed
    FieldSet fields; // copies each value read from a message object as it is added
    std::u16string buffer;
    std::u16string code_buffer;
    std::u16string_view value;
    std::u16string_view code;
    if (message.View(ZarixSecuritySymbol, buffer, value) == S_OK) {
        fields.AddRead(Symbol, value, buffer)
            .AddRead(SecurityID, value, buffer)
            .AddLasting(SecurityIDSource, u"8");
        if (message.View(ZarixSecurityCode, code_buffer, code) == S_OK)
            fields.AddLasting(NoSecurityAltID, u"1")
                .AddRead(SecurityAltID, code, code_buffer, u"SecurityAltID ")
                .AddLasting(SecurityAltIDSource, u"A");
    } else {
        std::u16string_view source;
        if (message.View(ZarixSecurityID, buffer, value) != S_OK ||
            message.View(ZarixSecurityIDSource, code_buffer, source) != S_OK)
            return kBadFormat;
        const std::u16string_view symbol = GroupSymbol(value, source);
        fields.AddRead(Symbol, symbol, buffer)
            .AddRead(SecurityID, value, buffer)
            .AddRead(SecurityIDSource, source, code_buffer);
    }
    constexpr std::pair<FieldID, FieldID> kRequest[] = {{ZarixVenueID, SecurityExchange},
                                                        {ZarixCurrency, Currency},
                                                        {ZarixOrderQty, OrderQty},
                                                        {ZarixSide, Side},
                                                        {ZarixTransactTime, TransactTime}};
    for (const auto& [from, to] : kRequest) {
        // A blank is no value of a FIX field (the side of a request may be left blank).
        if (message.View(from, buffer, value) == S_OK && !Trimmed(value).empty())
            fields.AddRead(to, value, buffer);
    }
    // The side record set Side on the message as well; the request's side is the one in
    // its group, so that the client gets one Side, where FIX puts it.
    if (message.Has(Side)) {
        if (const HRESULT hr = message.Clear(Side); FAILED(hr))
            return hr;
    }
    return fields.SetAll(message);
}

HRESULT ParseOrderAttributes(ParseCall& call) {
    if (FieldSink* sink = OwnSink(call.message))
        return AppendOrderAttributes(*sink);
    return SetOrderAttributes(call.message);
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
    SetLasting(call, field); // the indicator itself is kept as well
    unsigned value = 0;
    for (const char16_t c : field)
        value = (value * 10 + static_cast<unsigned>(c - u'0')) % 256;
    if ((value & 0x7F) == 0)
        return S_OK;
    // Bit n of the indicator names reason kReasons[n]; bit 6 is a waiver without one.
    constexpr std::u16string_view kReasons = u"301257";
    constexpr std::u16string_view kCounts = u"0123456";
    constexpr unsigned kReasonBits = (1u << kReasons.size()) - 1;
    const auto count = static_cast<std::size_t>(std::popcount(value & kReasonBits));
    if (const HRESULT hr = call.message.SetView(NoTrdRegPublications, kCounts.substr(count, 1), {});
        hr != S_OK)
        return hr;
    for (std::size_t bit = 0; bit < kReasons.size(); ++bit) {
        if ((value & (1u << bit)) == 0)
            continue;
        if (const HRESULT hr = call.message.SetView(TrdRegPublicationType, u"0", {}); hr != S_OK)
            return hr;
        if (const HRESULT hr =
                call.message.SetView(TrdRegPublicationReason, kReasons.substr(bit, 1), {});
            hr != S_OK)
            return hr;
    }
    return S_OK;
}

} // namespace conv

} // namespace mvr::xc
