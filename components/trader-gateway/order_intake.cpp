// A client's order on its way to the gateway: checked against the caches and completed, once
// the trader has caught up on the gateway's messages. Until it has, the order waits in the
// gateway queue, where the client's session does not wait for it.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"

namespace mvr::trader {
namespace {

constexpr std::u16string_view kOrderFunction = u"MVRNewOrder";

} // namespace

bool CKOV5_Trader::CatchingUp() const {
    const auto catch_up = CatchUpGate();
    return catch_up && !catch_up->CaughtUp();
}

HRESULT CKOV5_Trader::EnterOrder(Record& record, bool& handled) {
    handled = false;
    Trace(kOrderFunction, u"MVRNewOrder Start ...");
    const bool statuses_arrive = !link_ || link_->StatusesArrive();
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
