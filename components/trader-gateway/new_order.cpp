/*
 * Completes and vets a client's order for the exchange from inside the order cache's entry step.
 * MVRNewOrder hands OrderCache::Enter a vetting callback that runs Complete on the entry the
 * request would leave. A new order first gets SecurityID and MaxFloor filled in and its price
 * checked, and a replace gets MaxFloor from the quantity still to show. Every kind is then checked
 * against the exchange cache or, with none, only given its venue fields. The helpers write
 * straight into the message, each returns the first Refusal it meets, which stops the rest, and
 * the notes gathered go back in the decision.
 */
#include "components/trader-gateway/new_order.h"

#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "interfaces/message_kinds.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <array>
#include <string>
#include <vector>

namespace mvr::trader {
namespace {

enum Tag : std::uint32_t {
    kAvgPx = 6,
    kSecurityIdSource = 22,
    kLastPx = 31,
    kOrderQty = 38,
    kOrdType = 40,
    kPrice = 44,
    kSecurityId = 48,
    kStopPx = 99,
    kExDestination = 100,
    kMaxFloor = 111,
    kSecurityExchange = 207,
    kStopMarketId = 5520,
    kZarixVenueId = 10015,
};

// A bond's prices travel in the exchange's own bond fields.
struct BondPrice {
    // `from` is the field a price arrives in and `to` is the bond field it is copied into; `name`
    // labels the refusal when that copy fails.
    std::uint32_t from, to;
    std::u16string_view name;
};
constexpr std::array kBondPrices{
    BondPrice{kPrice, 10010, u"ZarixBondsPrice"},
    BondPrice{kStopPx, 10011, u"ZarixBondsStopPx"},
    BondPrice{kAvgPx, 10012, u"ZarixBondsAvgPx"},
    BondPrice{kLastPx, 10013, u"ZarixBondsLastPx"},
};

// Order types that cannot go without a price.
constexpr std::u16string_view kPricedOrdTypes = u"74";

using Notes = std::vector<std::u16string>;

// Sets a field the order cannot go without; a failure refuses it under the field's name.
std::optional<Refusal> SetChecked(ISMessage* message, std::uint32_t tag, std::u16string_view value,
                                  std::u16string_view name) {
    // The refusal carries the destination tag and the bare field name as its text, e.g. tag 10010
    // with the text ZarixBondsPrice.
    if (FAILED(ReplaceField(message, tag, value)))
        return Refusal{tag, std::u16string(name)};
    return std::nullopt;
}

std::optional<Refusal> CompleteNewOrder(ISMessage* message, const OrderCacheEntry& entry) {
    // Only a message without SecurityID gets the entry's, which Enter took from SecurityID or else
    // Symbol; the source field is written only after that write succeeded, and its own result is
    // ignored.
    if (!ReadField(message, kSecurityId) &&
        SUCCEEDED(ReplaceField(message, kSecurityId, entry.security_id)))
        ReplaceField(message, kSecurityIdSource, u"8");
    // Enter refuses a live new order without OrderQty before it vets, so the text read here is
    // present.
    const auto quantity = ReadField(message, kOrderQty).value_or(u"");
    // A missing MaxFloor defaults to the whole quantity (OrderQty 500 gives MaxFloor 500); one the
    // client sent is left alone.
    if (!ReadField(message, kMaxFloor) && FAILED(ReplaceField(message, kMaxFloor, quantity)))
        return Refusal{kMaxFloor, u"MaxFloor field is missing and failed to be set."};
    const auto ord_type = ReadField(message, kOrdType);
    // Only the first character of OrdType is matched against kPricedOrdTypes, so OrdType 7 or 4
    // without Price is refused, while an absent or empty OrdType passes.
    if (!ReadField(message, kPrice) && ord_type && !ord_type->empty() &&
        kPricedOrdTypes.find(ord_type->front()) != std::u16string_view::npos)
        return Refusal{kPrice, u"Price field is missing for this OrdType [7,4] value."};
    return std::nullopt;
}

// The part of a replaced order still to show: what the new quantity leaves after the
// fills so far.
std::optional<Refusal> CompleteReplace(ISMessage* message, const OrderCacheEntry& entry,
                                       const NewOrderRequest& request, Notes& notes) {
    // Computed in 64 bits from the chain's entry as it stood before this request, e.g. order_qty
    // 1000 with leaves_qty 600 gives 400 filled.
    const std::int64_t filled = std::int64_t{entry.order_qty} - entry.leaves_qty;
    const auto quantity = ReadField(message, kOrderQty);
    if (!quantity)
        return Refusal{kOrderQty, u"OrderQty field is missing"};
    // A MaxFloor the client sent is kept as it is; only a missing one is derived.
    if (ReadField(message, kMaxFloor))
        return std::nullopt;
    // With 400 filled, a new OrderQty of 1500 shows 1100, so MaxFloor becomes 1100; a new OrderQty
    // of 300 gives -100, so MaxFloor stays the text 300.
    const std::int64_t shown = LeadingNumber(*quantity) - filled;
    std::u16string max_floor = *quantity;
    // At or below the filled quantity nothing would show; the exchange takes the order's
    // own quantity then rather than a negative one.
    if (shown > 0) {
        notes.push_back(
            text::FormatW(u"%s: Computing DisclosureVolume or MaxFloor in Fix (%I64d) for "
                          u"order (%s)",
                          request.scheduler, shown, request.cl_ord_id));
        max_floor = text::Widen(std::to_string(shown));
    }
    if (FAILED(ReplaceField(message, kMaxFloor, max_floor)))
        return Refusal{kMaxFloor, u"ChangedDiscloseVolume/MaxFloor cannot be set."};
    return std::nullopt;
}

// Prices the order lacks are skipped, and the first failed copy refuses, leaving any earlier
// copies already written in the message.
std::optional<Refusal> SetBondPrices(ISMessage* message) {
    for (const BondPrice& price : kBondPrices)
        if (const auto value = ReadField(message, price.from))
            if (auto refusal = SetChecked(message, price.to, *value, price.name))
                return refusal;
    return std::nullopt;
}

std::optional<Refusal> SetVenueAndStop(ISMessage* message, const OrderCacheEntry& entry,
                                       const Instrument& instrument, Notes& notes) {
    // ExDestination is required and refuses on failure; SecurityExchange and ZarixVenueId below
    // are written best effort and their results are ignored.
    if (auto refusal = SetChecked(message, kExDestination, entry.venue, u"ExDestination"))
        return refusal;
    ReplaceField(message, kSecurityExchange, entry.venue);
    ReplaceField(message, kZarixVenueId, entry.venue);
    // StopMarketId is set only for an order with StopPx that does not already carry one.
    if (!ReadField(message, kStopPx) || ReadField(message, kStopMarketId))
        return std::nullopt;
    // The instrument's market character becomes a one-character field value.
    const std::u16string market(1, instrument.market);
    notes.push_back(text::FormatW(u"StopPx found. Setting StopMarketID: %s", market));
    return SetChecked(message, kStopMarketId, market, u"StopMarketID");
}

std::optional<Refusal> CheckAgainstExchange(ISMessage* message, const ExchangeCache& exchange,
                                            const OrderCacheEntry& entry, Notes& notes) {
    // The checks run in this order: known venue, SecurityID present (a new order may just have had
    // it filled in), then instrument known at that venue; only after all three pass is anything
    // written.
    if (!exchange.HasVenue(entry.venue))
        return Refusal{kSecurityId, u"Unknown Exchange ID"};
    const auto security = ReadField(message, kSecurityId);
    if (!security)
        return Refusal{kSecurityId, u"SecurityID field is missing"};
    notes.push_back(text::FormatW(u"Symbol: %s", *security));
    const auto instrument = exchange.FindInstrument(entry.venue, *security);
    if (!instrument)
        return Refusal{kSecurityId,
                       u"Symbol/SecurityID field is invalid or unknown to the specified Exchange"};
    // A failed bond copy refuses before any venue field is written.
    if (instrument->bond)
        if (auto refusal = SetBondPrices(message))
            return refusal;
    return SetVenueAndStop(message, entry, *instrument, notes);
}

std::optional<Refusal> Complete(const ExchangeCache* exchange, const NewOrderRequest& request,
                                const OrderCacheEntry& entry, Notes& notes) {
    std::optional<Refusal> refusal;
    // Cancel requests skip both completion steps and go straight to the venue and exchange checks.
    if (request.type == kinds::ORDER_SINGLE)
        refusal = CompleteNewOrder(request.message, entry);
    else if (request.type == kinds::ORDER_CANCEL_REPLACE_REQUEST)
        refusal = CompleteReplace(request.message, entry, request, notes);
    if (refusal)
        return refusal;
    if (exchange)
        return CheckAgainstExchange(request.message, *exchange, entry, notes);
    // Without an exchange cache no instrument is known, so a default Instrument supplies the
    // StopMarketID character.
    return SetVenueAndStop(request.message, entry, Instrument{}, notes);
}

} // namespace

bool IsOrder(MessageType type) {
    using namespace kinds;
    return type == ORDER_SINGLE || type == ORDER_CANCEL_REQUEST ||
           type == ORDER_CANCEL_REPLACE_REQUEST;
}

bool IsForGateway(MessageType type) {
    using namespace kinds;
    return IsOrder(type) || type == TPZ_ENTRY || type == TRADE_CAPTURE_REPORT || type == QUOTE ||
           type == QUOTE_CANCEL || type == QUOTE_REQUEST;
}

OrderDecision MVRNewOrder(OrderCache& orders, const ExchangeCache* exchange,
                          const NewOrderRequest& request) {
    Notes notes;
    // Notes is captured by reference, so what Complete records lands in this function's vector.
    // Enter calls this under the cache's lock, so it must not call back into the cache.
    const auto vet = [&](const OrderCacheEntry& entry) {
        return Complete(exchange, request, entry, notes);
    };
    OrderDecision decision = orders.Enter(request.message, request.type, request.cl_ord_id,
                                          request.poss_dup, request.live, vet);
    // Notes are attached whatever the outcome, so a refusal's trace still shows the steps that ran
    // before it.
    decision.notes = std::move(notes);
    return decision;
}

} // namespace mvr::trader
