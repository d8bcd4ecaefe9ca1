#include "components/trader-gateway/execution_report.h"

#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "interfaces/message_kinds.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>

namespace mvr::trader {
namespace {

constexpr HRESULT kFieldNotFound = MakeHresult(0x80028017);
constexpr HRESULT kInvalidData = MakeHresult(0x8001000F);

enum Tag : std::uint32_t {
    kAvgPx = 6,
    kClOrdId = 11,
    kCumQty = 14,
    kOrderId = 37,
    kOrderQty = 38,
    kOrdStatus = 39,
    kOrigClOrdId = 41,
    kSecurityId = 48,
    kSide = 54,
    kTimeInForce = 59,
    kStopPx = 99,
    kExpireTime = 126,
    kExecType = 150,
    kLeavesQty = 151,
    kExecRestatementReason = 378,
    kOrigSource = 5501,
    kStopSymbolType = 5527,
    kZarixMsgType = 10001,
    kZarixBondsStopPx = 10011,
    kZarixVenueId = 10015,
    kZarixSecurityId = 10016,
};

// Gateway codes whose reports create the order when the trader does not know it.
constexpr std::u16string_view kLostOrderCodes[] = {u"TB", u"TD", u"TC"};

std::optional<std::u16string> Read(ISMessage* message, std::uint32_t tag) {
    return ReadField(message, tag);
}

// Replaces the field rather than appending: a second copy of a tag would reach the client.
void Put(ISMessage* message, std::uint32_t tag, std::u16string_view value) {
    ReplaceField(message, tag, value);
}

std::int32_t Quantity(std::u16string_view text) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(LeadingNumber(text), INT32_MIN, INT32_MAX));
}

std::u16string Decimal(std::int64_t n) {
    return text::Widen(std::to_string(n));
}

bool IsLostOrderCode(std::u16string_view code) {
    return std::ranges::find(kLostOrderCodes, code) != std::end(kLostOrderCodes);
}

bool StartsWith(const std::optional<std::u16string>& value, char16_t c) {
    return value && !value->empty() && value->front() == c;
}

// Filled so far: what the order was for less what is left of it; never below nothing.
std::u16string FilledQty(std::int64_t order_qty, std::int64_t leaves) {
    return Decimal(std::max<std::int64_t>(order_qty - leaves, 0));
}

void FillLiveOnly(ISMessage* message, OrderCacheEntry& entry, std::u16string_view code,
                  std::int32_t leaves, const ReportContext& context) {
    if (context.zero_leaves_qty_on_cancel && code == u"TC")
        Put(message, kLeavesQty, u"0");
    // An order entered from a report that named no quantity has none to reckon with: what
    // nothing tells is filled in once the report is corrected.
    if (entry.order_qty > 0) {
        Put(message, kCumQty, FilledQty(entry.order_qty, leaves));
        if (!Read(message, kOrderQty))
            Put(message, kOrderQty, Decimal(entry.order_qty));
    }
    const auto exec_type = Read(message, kExecType);
    if (leaves == 0 && (!exec_type || StartsWith(exec_type, u'0') || StartsWith(exec_type, u'1')))
        Put(message, kExecType, u"2");
    if (!Read(message, kSide) && !entry.side.empty())
        Put(message, kSide, entry.side);
}

// What a report about an order the trader has no record of carries where nothing tells
// more, as FIX 4.4 reports an unknown order: no order id, rejected, nothing open, nothing
// filled, at no price; its side undisclosed.
struct Unknown {
    std::uint32_t tag;
    std::u16string_view value;
};
constexpr Unknown kUnknownReport[] = {
    {kOrderId, u"NONE"}, {kOrdStatus, u"8"}, {kSide, u"7"}, {kLeavesQty, u"0"}, {kAvgPx, u"0"}};
constexpr Unknown kUnknownCancelReject[] = {{kOrderId, u"NONE"}, {kOrdStatus, u"8"}};

// Every field FIX 4.4 requires of the report that is still absent once the order cache
// had its say.
void CompleteRequired(ISMessage* message, MessageType type) {
    const std::span<const Unknown> unknown = type == kinds::EXECUTION_REPORT
                                                 ? std::span<const Unknown>(kUnknownReport)
                                                 : std::span<const Unknown>(kUnknownCancelReject);
    for (const auto& [tag, value] : unknown)
        if (!Read(message, tag))
            Put(message, tag, value);
    if (type != kinds::EXECUTION_REPORT || Read(message, kCumQty))
        return;
    // A report that states both what the order is for and what is left tells the rest.
    const auto quantity = Read(message, kOrderQty);
    const auto leaves = Read(message, kLeavesQty).value_or(u"0");
    Put(message, kCumQty, quantity ? FilledQty(Quantity(*quantity), Quantity(leaves)) : u"0");
}

// The status a report without OrdStatus implies, from what the cache knows.
std::u16string ImpliedStatus(const OrderCacheEntry& entry) {
    if (!entry.ord_status.empty())
        return entry.ord_status;
    if (entry.leaves_qty == 0)
        return u"2";
    return entry.leaves_qty == entry.order_qty ? u"0" : u"1";
}

// A cancel answer may state "new" or "partially filled" where the quantities say otherwise.
std::u16string CancelStatus(std::u16string status, const OrderCacheEntry& entry) {
    if (status == u"0" && entry.leaves_qty != 0 && entry.leaves_qty != entry.order_qty)
        status = u"1";
    if ((status == u"0" || status == u"1") && entry.leaves_qty == 0)
        status = u"2";
    return status;
}

// The exchange calls an order with a trade "partially filled" whatever the trade; once the
// only trade is taken back nothing is filled and the order is new again.
std::u16string TradeStatus(std::u16string status, ISMessage* message,
                           const OrderCacheEntry& entry) {
    const bool nothing_filled = entry.order_qty > 0 && entry.leaves_qty >= entry.order_qty;
    if (status == u"1" && nothing_filled && StartsWith(Read(message, kExecType), u'H'))
        status = u"0";
    return status;
}

void CorrectStatus(ISMessage* message, OrderCacheEntry& entry, std::u16string_view code,
                   const ReportContext& context) {
    // A refused cancel (or change answered as one) leaves the order as it was: the client
    // hears the state it stays in. The codec's "rejected" is for an order nobody knows.
    if (context.type == kinds::EXECUTION_REPORT_CANCEL_REJECT) {
        if (context.live)
            Put(message, kOrdStatus, ImpliedStatus(entry));
        return;
    }
    const auto status = Read(message, kOrdStatus);
    if (!status) {
        entry.ord_status = ImpliedStatus(entry);
        if (context.live)
            Put(message, kOrdStatus, entry.ord_status);
        return;
    }
    // Every state a report tells is remembered, so that a later reject tells the order's
    // state as it is, not as it was when a report first left the status out.
    if (code == u"TC")
        entry.ord_status = CancelStatus(*status, entry);
    else if (code == u"TF")
        entry.ord_status = TradeStatus(*status, message, entry);
    else
        entry.ord_status = *status;
    if (context.live && entry.ord_status != *status)
        Put(message, kOrdStatus, entry.ord_status);
}

// A stop order whose stop symbol type is 'I' has its trigger price in the exchange's bond
// stop field.
void FillStopPx(ISMessage* message, const OrderCacheEntry& entry, const ExchangeCache& exchange) {
    const auto security = Read(message, kSecurityId);
    if (!security || !StartsWith(Read(message, kStopSymbolType), u'I'))
        return;
    const auto instrument = exchange.FindInstrument(entry.venue, *security);
    if (!instrument || instrument->bond)
        return;
    if (const auto stop = Read(message, kZarixBondsStopPx))
        Put(message, kStopPx, *stop);
}

HRESULT CorrectEntry(ISMessage* message, OrderCacheEntry& entry, std::u16string_view code,
                     const ReportContext& context, const ExchangeCache& exchange) {
    if (context.live && code == u"TD" && !StartsWith(Read(message, kOrigSource), u'C')) {
        Put(message, kExecType, u"D");
        Put(message, kExecRestatementReason, u"4");
    }
    if (context.type == kinds::EXECUTION_REPORT) {
        MVRFillQtyAvgPx(message, entry, code, context, exchange);
        if (entry.expire_time.size() > 1 && context.live)
            Put(message, kExpireTime, entry.expire_time);
    }
    CorrectStatus(message, entry, code, context);
    if (auto tif = Read(message, kTimeInForce)) {
        entry.time_in_force = std::move(*tif);
        return S_OK;
    }
    if (context.live && context.type == kinds::EXECUTION_REPORT_CANCEL_REJECT &&
        context.time_in_force_cancel_rejects && !entry.time_in_force.empty())
        Put(message, kTimeInForce, entry.time_in_force);
    return S_FALSE;
}

} // namespace

Correction MVRFillQtyAvgPx(ISMessage* message, OrderCacheEntry& entry, std::u16string_view code,
                           const ReportContext& context, const ExchangeCache& exchange) {
    if (context.live)
        FillStopPx(message, entry, exchange);
    // An order no report has priced yet has no average price to give.
    if (auto avg_px = Read(message, kAvgPx))
        entry.avg_px = std::move(*avg_px);
    else if (context.live && !entry.avg_px.empty())
        Put(message, kAvgPx, entry.avg_px);
    if (const auto leaves = Read(message, kLeavesQty))
        entry.leaves_qty = Quantity(*leaves);
    else if (context.live)
        Put(message, kLeavesQty, Decimal(entry.leaves_qty));
    const std::int32_t leaves = entry.leaves_qty;
    if (const auto quantity = Read(message, kOrderQty))
        entry.order_qty = Quantity(*quantity);
    if (context.live)
        FillLiveOnly(message, entry, code, leaves, context);
    return {};
}

Correction MVRLostOrder(OrderCache& cache, ExchangeCache& exchange, ISMessage* message) {
    LostOrder order;
    order.cl_ord_id = Read(message, kClOrdId).value_or(u"");
    order.orig_cl_ord_id = Read(message, kOrigClOrdId);
    // Orders are never removed, so a chain found here is still there when it is entered.
    if (order.orig_cl_ord_id && !cache.Find(*order.orig_cl_ord_id))
        return {S_OK, u"Order to be replaced/canceled is missing."};
    const auto venue = Read(message, kZarixVenueId);
    if (!venue)
        return {kInvalidData, u"ISMessage::GetValueByID(ZarixVenueID) error."};
    const auto security = Read(message, kZarixSecurityId);
    if (!security)
        return {kFieldNotFound, u"ISMessage::GetValueByID(SecurityID) error."};
    if (security->empty())
        return {kInvalidData, u"Cannot find/insert symbol."};
    exchange.Change(*venue, [&](Venue& v) {
        bool inserted = false;
        const auto instrument = CheckAndSetSymbol(v.instruments, *security, inserted);
        if (inserted)
            exchange.TraceInsert(*security);
        if (instrument->symbol.empty())
            instrument->symbol = *security;
        order.security_id = instrument->symbol;
    });
    order.venue = *venue;
    order.side = Read(message, kSide);
    const auto quantity = Read(message, kOrderQty);
    if (quantity)
        order.order_qty = Quantity(*quantity);
    if (!cache.EnterLost(order))
        return {S_OK, u"Order to be replaced/canceled is missing."};
    return {quantity ? S_OK : S_FALSE, {}};
}

namespace {

Correction CorrectFromCache(OrderCache& cache, ExchangeCache& exchange, ISMessage* message,
                            const ReportContext& context) {
    const std::u16string code = Read(message, kZarixMsgType).value_or(u"UN");
    if (context.use_admin && context.record_user != -1 && context.record_user != context.own_user)
        return {};
    const auto cl_ord_id = Read(message, kClOrdId);
    if (!cl_ord_id)
        return {kFieldNotFound, u"ISMessage::GetValueByID(ClOrdID) error."};

    HRESULT result = S_OK;
    const auto correct = [&](OrderCacheEntry& entry) {
        result = CorrectEntry(message, entry, code, context, exchange);
    };
    if (cache.Update(*cl_ord_id, correct))
        return {result, {}};
    if (!IsLostOrderCode(code)) {
        // A reject of a request the trader never sent (made in another session, or lost
        // with a log) about an order it knows: the order stays as the cache has it.
        if (const auto orig = Read(message, kOrigClOrdId);
            orig && *orig != *cl_ord_id && cache.Update(*orig, correct))
            return {result, {}};
        return {S_OK, text::FormatW(u"Cannot find the order for this execution report message "
                                    u"<%s>. Ignoring this order.",
                                    cl_ord_id->c_str())};
    }
    if (const auto lost = MVRLostOrder(cache, exchange, message); FAILED(lost.result))
        return lost;
    if (!cache.Update(*cl_ord_id, correct))
        return {kFieldNotFound, text::FormatW(u"ERROR! Could not insert order <%s> in order list.",
                                              cl_ord_id->c_str())};
    return {result, text::FormatW(u"Cannot find the order for this execution report message "
                                  u"<%s>. Inserting this order in order list.",
                                  cl_ord_id->c_str())};
}

} // namespace

Correction MVRCorrectOrder(OrderCache& cache, ExchangeCache& exchange, ISMessage* message,
                           const ReportContext& context) {
    if (context.type != kinds::EXECUTION_REPORT &&
        context.type != kinds::EXECUTION_REPORT_CANCEL_REJECT)
        return {};
    Correction done = CorrectFromCache(cache, exchange, message, context);
    // Whatever the cache knew, the client's engine takes no report without them.
    if (context.live)
        CompleteRequired(message, context.type);
    return done;
}

} // namespace mvr::trader
