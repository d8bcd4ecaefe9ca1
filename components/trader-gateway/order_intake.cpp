// A client's order on its way to the gateway: checked against the caches and completed,
// once the trader has caught up on the gateway's messages. An order that must wait for that
// waits in the waiting room, off the host's thread, so the client's session goes on.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"
#include "platform/com/activation.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr::trader {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kOrderFunction = u"MVRNewOrder";
constexpr std::u16string_view kCatchingUp =
    u"The trader is still catching up on the gateway's messages; the order was not sent.";
// The waits of the waiting room's thread look this often whether they were cut short.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// How long the waiting room's thread waits for a message before it looks at the state again.
constexpr auto kWaiterIdle = std::chrono::milliseconds(500);
// How long a Logout waits for the messages cut short to be answered: only a send already
// under way, itself bounded, can keep them longer.
constexpr auto kSettleWait = std::chrono::seconds(2);

std::int64_t Milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Waits within `bound` for `ready(until)`, which waits at most until `until`, a slice at a
// time so a wait cut short ends at once. `ready` is asked at least once, even past the
// deadline. The room knows meanwhile that its message waits.
template <class Ready>
bool WaitWithin(const CatchUpBound& bound, Clock::time_point deadline, Ready ready) {
    struct Mark {
        explicit Mark(WaitingRoom* r) : room(r) { room->MarkWaiting(true); }
        ~Mark() { room->MarkWaiting(false); }
        WaitingRoom* room;
    } mark(bound.room);
    for (;;) {
        // Cut short, it only looks once more.
        const bool last = bound.CutShort();
        const auto now = Clock::now();
        if (ready(last ? now : std::min(deadline, now + kWaitSlice)))
            return true;
        if (last || Clock::now() >= deadline)
            return false;
    }
}

} // namespace

HRESULT CKOV5_Trader::RefuseCatchingUp(Record& record) {
    // Not sent: the client may send it again, and a resend with PossDup hears the same.
    NotSent(record, kCatchingUp);
    return RejectToClient(HRESULT_FROM_WIN32(ERROR_TIMEOUT), kOrderFunction, kCatchingUp, record, 0,
                          S_OK);
}

CKOV5_Trader::Waited CKOV5_Trader::TakeLinkForOrder(std::unique_lock<mvr::sync::BoundedMutex>& link,
                                                    Record& record, const CatchUpBound& bound,
                                                    HRESULT& result) {
    if (link.try_lock())
        return Waited::ready;
    if (!bound.MayWait())
        return Waited::later;
    if (WaitWithin(bound, bound.deadline, [&](Clock::time_point until) {
            return link.try_lock_for(std::max(until - Clock::now(), Clock::duration::zero()));
        }))
        return Waited::ready;
    result = RefuseCatchingUp(record);
    return Waited::refused;
}

CKOV5_Trader::Waited CKOV5_Trader::AwaitCatchUp(const std::shared_ptr<ReplayGate>& catch_up,
                                                Record& record, const CatchUpBound& bound,
                                                HRESULT& result) {
    if (!catch_up || catch_up->CaughtUp())
        return Waited::ready;
    if (!bound.MayWait())
        return Waited::later;
    if (WaitWithin(bound, bound.deadline,
                   [&](Clock::time_point until) { return catch_up->AwaitCaughtUp(until); }))
        return Waited::ready;
    result = RefuseCatchingUp(record);
    return Waited::refused;
}

// Right after a registration the exchange's statuses may still be on their way to the
// trader (the gateway's session has just started, or its messages are still queued): an
// order naming what they have not told of yet waits for them rather than being refused.
CKOV5_Trader::Waited CKOV5_Trader::AwaitStatuses(const Record& record, Clock::time_point until,
                                                 const CatchUpBound& bound) {
    const auto now = Clock::now();
    ISMessage* message = record.message.Get();
    if (now >= until || !message)
        return Waited::ready;
    const auto venue = OrderVenue(message);
    auto key = ReadField(message, SecurityID);
    if (!key)
        key = ReadField(message, Symbol);
    if (!venue || !key || exchange_.FindInstrument(*venue, *key))
        return Waited::ready;
    if (!bound.MayWait())
        return Waited::later;
    Trace(kOrderFunction, text::FormatW(u"Waiting for the status of %s at %s (at most %I64d ms).",
                                        *key, *venue, Milliseconds(until - now)));
    if (!WaitWithin(bound, until, [&](Clock::time_point slice) {
            return exchange_.AwaitInstrument(*venue, *key, slice);
        }))
        ClientReport(WARNING_SEVERITY, HRESULT_FROM_WIN32(ERROR_TIMEOUT), kOrderFunction,
                     text::FormatW(u"No status of %s at %s reached the trader within %I64d ms of "
                                   u"its registration with the gateway.",
                                   *key, *venue, Milliseconds(kCatchUpWait)),
                     "statuses");
    return Waited::ready;
}

HRESULT CKOV5_Trader::EnterOrder(Record& record, const CatchUpBound& bound, bool& handled) {
    handled = false;
    Trace(kOrderFunction, u"MVRNewOrder Start ...");
    bool statuses_arrive = true;
    Clock::time_point catching_up_until;
    std::shared_ptr<ReplayGate> catch_up;
    HRESULT result = S_OK;
    // Each wait either ends, refuses the order, or leaves it to the waiting room.
    const auto waited = [&](Waited w) {
        if (w == Waited::later)
            result = MoveToWaitingRoom(record, bound, false);
        handled = w != Waited::ready;
        return !handled;
    };
    {
        // A registration holds the link while it registers and fetches what was missed:
        // the order waits for it, then for what was missed to be delivered, within one bound.
        std::unique_lock link(link_mutex_, std::defer_lock);
        if (!waited(TakeLinkForOrder(link, record, bound, result)))
            return result;
        statuses_arrive = !link_ || link_->StatusesArrive();
        catching_up_until = std::min(bound.deadline, registered_at_ + kCatchUpWait);
        catch_up = CatchUpGate();
    }
    if (!waited(AwaitCatchUp(catch_up, record, bound, result)))
        return result;
    if (statuses_arrive && !waited(AwaitStatuses(record, catching_up_until, bound)))
        return result;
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

HRESULT CKOV5_Trader::MoveToWaitingRoom(Record& record, const CatchUpBound& bound, bool entered) {
    // Only a message that is the trader's own may outlive the host's call.
    if (!record.message.Ends())
        return RefuseCatchingUp(record);
    WaitingMessage waiting{std::move(record), bound.deadline, entered};
    if (!waiting_.Admit(waiting)) {
        record = std::move(waiting.record);
        return RefuseCatchingUp(record);
    }
    Trace(kOrderFunction,
          text::FormatW(
              u"The trader is catching up on the gateway's messages; the message "
              u"waits for it (at most %I64d ms).",
              Milliseconds(std::max(bound.deadline - Clock::now(), Clock::duration::zero()))));
    return S_OK;
}

void CKOV5_Trader::ServeWaiting(WaitingMessage& waiting) {
    Record& record = waiting.record;
    if (State() == kTerminated) {
        RefuseCatchingUp(record);
        return;
    }
    const CatchUpBound bound{waiting.deadline, &waiting_, waiting.number};
    if (!waiting.entered && IsOrder(record.type)) {
        bool handled = false;
        EnterOrder(record, bound, handled);
        if (handled)
            return;
    }
    SendToGateway(record, bound);
}

void CKOV5_Trader::WaiterMain(std::uint64_t round) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        // Nothing may wait then: what would is refused at once.
        for (auto& left : waiting_.Close())
            RefuseCatchingUp(left.record);
        return;
    }
    // A thread left behind by a stop (stuck in a send) never serves beside a later one.
    while (!waiting_.Closed() && State() != kError && waiter_round_ == round) {
        auto waiting = waiting_.Take(kWaiterIdle);
        if (!waiting)
            continue;
        try {
            ServeWaiting(*waiting);
        } catch (...) {
            Error(DISP_E_EXCEPTION, kOrderFunction, u"Exception error.");
            Fatal(DISP_E_EXCEPTION, kModule);
        }
        waiting.reset(); // the message ends before the room counts it as served
        if (waiter_round_ == round)
            waiting_.Served();
    }
    CoUninitialize();
}

HRESULT CKOV5_Trader::StartWaiter() {
    waiting_.Open();
    // As the worker, it holds a reference: one left behind never outlives the object.
    return waiter_.Start([self = ComPtr<CKOV5_Trader>(this), round = waiter_round_.load()] {
        self->WaiterMain(round);
    })
               ? S_OK
               : HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
}

void CKOV5_Trader::StopWaiter() {
    ++waiter_round_;
    for (auto& left : waiting_.Close())
        RefuseCatchingUp(left.record);
    if (!waiter_.StopWithin(std::chrono::milliseconds(kWorkerStopMs)))
        Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
              u"The waiting orders' thread did not stop within 10000 ms; it is left to end by "
              u"itself.");
}

bool CKOV5_Trader::DrainWaitingRoom() {
    const auto until = Clock::now() + kCatchUpWait;
    while (!waiting_.HeadWaits()) {
        const auto now = Clock::now();
        if (now >= until)
            return false;
        if (waiting_.AwaitIdle(std::min(until, now + kWaitSlice)))
            return true;
    }
    return false;
}

void CKOV5_Trader::SettleWaiting() {
    if (!waiting_.Busy() || waiter_.IsCurrent())
        return;
    waiting_.CutShort();
    if (!waiting_.AwaitIdle(Clock::now() + kSettleWait))
        Trace(kOrderFunction, u"A message for the gateway is still under way as the session ends.");
}

} // namespace mvr::trader
