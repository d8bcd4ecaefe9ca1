// A client's order on its way to the gateway: checked against the caches and completed,
// once the trader has caught up on the gateway's messages.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kOrderFunction = u"MVRNewOrder";
constexpr std::u16string_view kCatchingUp =
    u"The trader is still catching up on the gateway's messages; the order was not sent.";

std::int64_t Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

HRESULT CKOV5_Trader::RefuseCatchingUp(Record& record) {
    // Not sent: the client may send it again, and a resend with PossDup hears the same.
    NotSent(record, kCatchingUp);
    return RejectToClient(HRESULT_FROM_WIN32(ERROR_TIMEOUT), kOrderFunction, kCatchingUp, record, 0,
                          S_OK);
}

bool CKOV5_Trader::TakeLinkForOrder(std::unique_lock<mvr::sync::BoundedMutex>& link, Record& record,
                                    std::chrono::steady_clock::time_point deadline,
                                    HRESULT& result) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (link.try_lock_for(std::max(left, std::chrono::steady_clock::duration::zero())))
        return true;
    result = RefuseCatchingUp(record);
    return false;
}

bool CKOV5_Trader::AwaitCatchUp(const std::shared_ptr<ReplayGate>& catch_up, Record& record,
                                std::chrono::steady_clock::time_point deadline, HRESULT& result) {
    if (!catch_up || catch_up->AwaitCaughtUp(deadline))
        return true;
    result = RefuseCatchingUp(record);
    return false;
}

// Right after a registration the exchange's statuses may still be on their way to the
// trader (the gateway's session has just started, or its messages are still queued): an
// order naming what they have not told of yet waits for them rather than being refused.
void CKOV5_Trader::AwaitStatuses(const Record& record,
                                 std::chrono::steady_clock::time_point until) {
    const auto now = std::chrono::steady_clock::now();
    ISMessage* message = record.message.Get();
    if (now >= until || !message)
        return;
    const auto venue = OrderVenue(message);
    auto key = ReadField(message, SecurityID);
    if (!key)
        key = ReadField(message, Symbol);
    if (!venue || !key || exchange_.FindInstrument(*venue, *key))
        return;
    Trace(kOrderFunction, text::FormatW(u"Waiting for the status of %s at %s (at most %I64d ms).",
                                        *key, *venue, Milliseconds(until - now)));
    if (!exchange_.AwaitInstrument(*venue, *key, until))
        ClientReport(WARNING_SEVERITY, HRESULT_FROM_WIN32(ERROR_TIMEOUT), kOrderFunction,
                     text::FormatW(u"No status of %s at %s reached the trader within %I64d ms of "
                                   u"its registration with the gateway.",
                                   *key, *venue, Milliseconds(kCatchUpWait)),
                     "statuses");
}

HRESULT CKOV5_Trader::EnterOrder(Record& record, std::chrono::steady_clock::time_point deadline,
                                 bool& handled) {
    handled = false;
    Trace(kOrderFunction, u"MVRNewOrder Start ...");
    bool statuses_arrive = true;
    std::chrono::steady_clock::time_point catching_up_until;
    std::shared_ptr<ReplayGate> catch_up;
    {
        // A registration holds the link while it registers and fetches what was missed:
        // the order waits for it, then for what was missed to be delivered, within one bound.
        std::unique_lock link(link_mutex_, std::defer_lock);
        HRESULT refused = S_OK;
        if (!TakeLinkForOrder(link, record, deadline, refused)) {
            handled = true;
            return refused;
        }
        statuses_arrive = !link_ || link_->StatusesArrive();
        catching_up_until = std::min(deadline, registered_at_ + kCatchUpWait);
        catch_up = CatchUpGate();
    }
    if (HRESULT refused = S_OK; !AwaitCatchUp(catch_up, record, deadline, refused)) {
        handled = true;
        return refused;
    }
    if (statuses_arrive)
        AwaitStatuses(record, catching_up_until);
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
