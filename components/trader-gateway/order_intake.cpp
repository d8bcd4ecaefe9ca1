// A client's order on its way to the gateway: checked against the caches and completed.
#include "components/trader-gateway/loopback_link.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"

namespace mvr::trader {
namespace {

constexpr std::u16string_view kOrderFunction = u"MVRNewOrder";

} // namespace

HRESULT CKOV5_Trader::EnterOrder(Record& record, bool& handled) {
    handled = false;
    Trace(kOrderFunction, u"MVRNewOrder Start ...");
    // The loopback link answers for a gateway with no exchange behind it: no status ever
    // arrives through it, so there is nothing to check venues and instruments against.
    bool statuses_arrive = true;
    {
        const std::lock_guard lock(link_mutex_);
        statuses_arrive = dynamic_cast<const LoopbackLink*>(link_.get()) == nullptr;
    }
    const OrderDecision decision =
        MVRNewOrder(orders_, statuses_arrive ? &exchange_ : nullptr,
                    NewOrderRequest{record.message.Get(), record.type, record.order_id,
                                    record.poss_dup, true, scheduler_});
    for (const auto& note : decision.notes)
        Trace(kOrderFunction, note);
    switch (decision.outcome) {
    case OrderOutcome::duplicate:
        handled = true;
        Trace(kOrderFunction, u"MVRNewOrder End (Duplicate message found in cache)...");
        return S_OK;
    case OrderOutcome::refused:
        handled = true;
        return RejectToClient(E_INVALIDARG, kOrderFunction, decision.refusal.text, record,
                              decision.refusal.tag, S_OK);
    case OrderOutcome::send:
        break;
    }
    Trace(kOrderFunction, u"MVRNewOrder End ...");
    return S_OK;
}

} // namespace mvr::trader
