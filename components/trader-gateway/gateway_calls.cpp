// The gateway thread: the one thread that calls the gateway. It takes the client's messages
// for the gateway in the order they came, each once it may go (the catch-up over, the
// statuses it names heard of, the gateway answering), registers for the client's Logon and
// checks the link every Timeout. The host's thread only queues what is for the gateway. What
// waits is refused once the gateway has done nothing for the trader (taken no message,
// answered no call, made no callback) for kGatewayWait: by this thread when the front cannot
// go, by the worker while this thread is inside a call, so the client's session never waits
// behind a call to the gateway.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/new_order.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/activation.h"
#include "platform/text/format.h"

#include <algorithm>
#include <array>

namespace mvr::trader {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kFunction = u"ProcessNewMessage";
constexpr std::u16string_view kOrderFunction = u"MVRNewOrder";
constexpr std::u16string_view kCatchingUp =
    u"The trader is still catching up on the gateway's messages; the order was not sent.";
// The waits of the gateway thread look this often whether the queue stopped or moved on.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

struct UnsentReason {
    Unsent why;
    DWORD error;
    std::u16string_view text;
};
constexpr std::array kUnsentReasons{
    UnsentReason{Unsent::late, ERROR_TIMEOUT,
                 u"The gateway did not take the message within %I64d s; it was not sent."},
    UnsentReason{Unsent::full, ERROR_BUSY,
                 u"Too many messages wait for the gateway; the message was not sent."},
    UnsentReason{Unsent::ended, ERROR_OPERATION_ABORTED,
                 u"The session ended before the message reached the gateway; it was not sent."},
    UnsentReason{Unsent::stopping, ERROR_OPERATION_ABORTED,
                 u"The trader is stopping; the message was not sent."},
    UnsentReason{Unsent::lent, ERROR_INVALID_DATA,
                 u"The message is not the trader's to keep while it waits; it was not sent."},
    UnsentReason{Unsent::stopped, ERROR_OPERATION_ABORTED,
                 u"The trader stopped before the message reached the gateway; it was not sent."},
};

std::int64_t Milliseconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

HRESULT CKOV5_Trader::RefuseUnsent(Record& record, Unsent why) {
    return RefuseUnsent(record, why, CatchingUp());
}

HRESULT CKOV5_Trader::RefuseUnsent(Record& record, Unsent why, bool catching_up) {
    const auto reason = *std::find_if(kUnsentReasons.begin(), kUnsentReasons.end(),
                                      [&](const UnsentReason& r) { return r.why == why; });
    // What waits while the trader catches up waits for that, whatever ended its wait.
    std::u16string text(catching_up ? kCatchingUp : reason.text);
    if (!catching_up && why == Unsent::late)
        text = text::FormatW(
            reason.text,
            static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(kGatewayWait).count()));
    // Not sent: the client may send it again, and a resend with PossDup hears the same.
    NotSent(record, text);
    return RejectToClient(HRESULT_FROM_WIN32(catching_up ? ERROR_TIMEOUT : reason.error), kFunction,
                          text, record, 0, S_OK);
}

void CKOV5_Trader::RefuseStalled(GatewayQueue::Refuser who) {
    const auto now = Clock::now();
    if (!gateway_.Stalled(who, now))
        return;
    // Asked before the queue's lock is taken: the catch-up wakes the gateway thread through
    // the queue.
    const bool catching_up = CatchingUp();
    gateway_.RefuseStalled(
        who, now, [&](Record& record) { RefuseUnsent(record, Unsent::late, catching_up); });
}

void CKOV5_Trader::Heard() {
    // A catch-up whose pieces keep coming holds what waits no longer than one that does not.
    if (!CatchingUp())
        gateway_.Heard();
}

void CKOV5_Trader::RefuseWaiting(Unsent why) {
    // Taken before the queue stops: the gateway thread, stopping, closes the catch-up with
    // the link while these are refused.
    const bool catching_up = CatchingUp();
    const auto closing =
        why == Unsent::stopping ? GatewayQueue::Closing::queue : GatewayQueue::Closing::session;
    gateway_.RefuseAll(closing, [&](Record& record) { RefuseUnsent(record, why, catching_up); });
}

HRESULT CKOV5_Trader::QueueForGateway(Record& record) {
    // Only a message that is the trader's own may outlive the host's call.
    if (!record.message.Ends())
        return RefuseUnsent(record, Unsent::lent);
    GatewayItem item;
    item.record = std::move(record);
    if (IsOrder(item.record.type)) {
        ISMessage* message = item.record.message.Get();
        item.venue = OrderVenue(message);
        item.instrument = ReadField(message, SecurityID);
        if (!item.instrument)
            item.instrument = ReadField(message, Symbol);
    }
    std::size_t ahead = 0;
    switch (gateway_.Push(item, kRoomWait, ahead)) {
    case GatewayQueue::Pushed::queued:
        if (ahead > 0)
            Trace(kFunction, text::FormatW(u"The message waits for the gateway behind %u others.",
                                           static_cast<unsigned>(ahead)));
        return S_OK;
    case GatewayQueue::Pushed::full:
        record = std::move(item.record);
        return RefuseUnsent(record, Unsent::full);
    case GatewayQueue::Pushed::ended:
        // The listener may still read what the client sent before the line the trader ended
        // closes: it was meant for a session that is over, so it is refused rather than sent
        // once the gateway can take it again.
        record = std::move(item.record);
        return RefuseUnsent(record, Unsent::ended);
    case GatewayQueue::Pushed::closed:
        break;
    }
    record = std::move(item.record);
    return RefuseUnsent(record, Unsent::stopping);
}

// A Logon gets here only addressed to this trader (its CompIDs were checked): the trader owns
// it, so it may wait.
HRESULT CKOV5_Trader::QueueLogon(Record& record, std::uint32_t noted_last_in) {
    // The Logon's numbering counts before the client's next message is checked.
    ApplyLogonSequence(record);
    // What still waits for the gateway after the session ended was taken in that session: it
    // is refused, numbered for the client to ask for again, rather than sent ahead of the
    // registration (an exchange just back would take a flood meant for a session it has
    // left). A Logon within a live session changes nothing of what came before it, which
    // goes to the gateway in turn.
    if (!IsLive(State()))
        RefuseWaiting(Unsent::ended);
    GatewayItem item;
    item.work = GatewayWork::logon;
    item.record = std::move(record);
    item.noted_last_in = noted_last_in;
    std::size_t ahead = 0;
    if (gateway_.Push(item, kRoomWait, ahead) != GatewayQueue::Pushed::queued)
        Trace(kFunction, u"The trader is stopping; the Logon is not answered.");
    return S_OK;
}

void CKOV5_Trader::QueueRelease() {
    GatewayItem item;
    item.work = GatewayWork::release;
    std::size_t ahead = 0;
    // Not taken: the trader stops, and the session with it.
    (void)gateway_.Push(item, kRoomWait, ahead);
}

HRESULT CKOV5_Trader::StartGatewayCalls() {
    gateway_.Open();
    check_due_ = Clock::now() + TimeoutPeriod();
    traced_front_ = ~std::uint64_t{0};
    gateway_running_ = true;
    // As the worker, it holds a reference: one left behind never outlives the object.
    if (gateway_thread_.Start([self = ComPtr<CKOV5_Trader>(this)] { self->GatewayMain(); }))
        return S_OK;
    gateway_running_ = false;
    RefuseWaiting(Unsent::stopping);
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
}

void CKOV5_Trader::StopGatewayCalls() {
    RefuseWaiting(Unsent::stopping);
    if (!gateway_thread_.StopWithin(std::chrono::milliseconds(kGatewayStopMs)))
        Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
              text::FormatW(u"A call to the gateway did not end within %u ms; it is left to end "
                            u"by itself.",
                            static_cast<unsigned>(kGatewayStopMs)));
}

void CKOV5_Trader::GatewayMain() {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // Without its apartment nothing can reach the gateway: what would wait is refused.
    if (!com)
        RefuseWaiting(Unsent::stopping);
    while (com && !gateway_.Stopped()) {
        try {
            GatewayTurn();
        } catch (...) {
            Error(DISP_E_EXCEPTION, kFunction, u"Exception error.");
            Fatal(DISP_E_EXCEPTION, kModule);
        }
    }
    LetGoOfLateSend();
    {
        // The link goes with the thread that calls through it, within the stop's bound.
        const std::lock_guard lock(link_mutex_);
        link_.reset();
    }
    if (com)
        CoUninitialize();
    gateway_running_ = false;
}

void CKOV5_Trader::GatewayTurn() {
    const auto now = Clock::now();
    if (State() == kError) {
        // The host restarts the trader; nothing is sent meanwhile.
        gateway_.AwaitStop(now + TimeoutPeriod());
        return;
    }
    if (now >= check_due_) {
        RunLinkCheck();
        return;
    }
    if (FetchCatchUp())
        return;
    const auto front = gateway_.Front();
    if (!front) {
        // A call's late answer is looked for a moment at a time, so a Logon is not kept waiting.
        if (late_send_)
            AwaitLateSend(std::min(now + kWaitSlice, check_due_));
        else
            gateway_.AwaitItem(check_due_);
        return;
    }
    if (front->work == GatewayWork::message && !ReadyToSend(*front))
        return;
    // Only this thread takes from the queue; a session that ended meanwhile left nothing but
    // the next Logon.
    if (auto item = gateway_.TakeFront()) {
        {
            const GatewayQueue::Call call(gateway_);
            Serve(*item);
        }
        // A call that ran out of time: the gateway is asked at once whether it answers.
        if (link_->Silent())
            check_due_ = std::min(check_due_, Clock::now());
    }
}

// Not ready, the front waits a moment for what it needs, at most until what waits stalls;
// stalled, it and what waits behind it are refused.
bool CKOV5_Trader::ReadyToSend(const GatewayFront& front) {
    const auto now = Clock::now();
    const bool stalled = now >= front.stalls;
    const auto refuse_stalled = [&] {
        RefuseStalled(GatewayQueue::Refuser::gateway_thread);
        return false;
    };
    const auto until = std::min({now + kWaitSlice, front.stalls, check_due_});
    // The message before it may still reach the exchange: nothing goes after it until the
    // gateway has answered its call.
    if (late_send_) {
        if (stalled)
            return refuse_stalled();
        AwaitLateSend(until);
        return false;
    }
    // A gateway that did not answer the last call is asked whether it answers (the next
    // check) before any message goes to it.
    if (link_->Silent()) {
        if (stalled)
            return refuse_stalled();
        gateway_.AwaitStop(until);
        return false;
    }
    if (const auto catch_up = CatchUpGate(); catch_up && !catch_up->CaughtUp()) {
        if (stalled)
            return refuse_stalled();
        if (traced_front_ != front.number) {
            traced_front_ = front.number;
            Trace(kFunction, text::FormatW(u"The trader is catching up on the gateway's messages; "
                                           u"the message waits for it (at most %I64d ms).",
                                           Milliseconds(front.stalls - now)));
        }
        catch_up->AwaitCaughtUp(until);
        return false;
    }
    if (StatusesReady(front, until))
        return true;
    return stalled ? refuse_stalled() : false;
}

// Right after a registration the exchange's statuses may still be on their way to the
// trader (the gateway's session has just started, or its messages are still queued): an
// order naming what they have not told of yet waits for them rather than being refused.
bool CKOV5_Trader::NeedsStatuses(const GatewayFront& front) const {
    return front.venue && front.instrument && link_ && link_->StatusesArrive();
}

bool CKOV5_Trader::StatusesReady(const GatewayFront& front, Clock::time_point until) {
    if (!NeedsStatuses(front))
        return true;
    const auto now = Clock::now();
    const auto end = registered_at_ + kGatewayWait;
    const bool known = exchange_.FindInstrument(*front.venue, *front.instrument).has_value();
    if (known || now >= end) {
        if (!known && traced_front_ == front.number)
            ClientReport(WARNING_SEVERITY, HRESULT_FROM_WIN32(ERROR_TIMEOUT), kOrderFunction,
                         text::FormatW(u"No status of %s at %s reached the trader within "
                                       u"%I64d ms of its registration with the gateway.",
                                       *front.instrument, *front.venue, Milliseconds(kGatewayWait)),
                         "statuses");
        return true;
    }
    if (now >= front.stalls)
        return false;
    if (traced_front_ != front.number) {
        traced_front_ = front.number;
        Trace(kOrderFunction,
              text::FormatW(u"Waiting for the status of %s at %s (at most %I64d ms).",
                            *front.instrument, *front.venue,
                            Milliseconds(std::min(end, front.stalls) - now)));
    }
    exchange_.AwaitInstrument(*front.venue, *front.instrument, std::min(end, until));
    return false;
}

void CKOV5_Trader::Serve(GatewayItem& item) {
    Record& record = item.record;
    link_->BeginChain();
    switch (item.work) {
    case GatewayWork::logon:
        LogonBranch(record, item.noted_last_in);
        return;
    case GatewayWork::release:
        Synchronise();
        return;
    case GatewayWork::message:
        break;
    }
    if (IsOrder(record.type)) {
        bool handled = false;
        EnterOrder(record, handled);
        if (handled)
            return;
    }
    SendToGateway(record);
}

bool CKOV5_Trader::FetchCatchUp() {
    const auto catch_up = CatchUpGate();
    if (!catch_up || !catch_up->NeedsFetch())
        return false;
    // What waits may stall during the fetch: the worker refuses it then.
    {
        const GatewayQueue::Call call(gateway_);
        link_->BeginChain();
        std::u16string error;
        catch_up->FetchWanted(error);
    }
    // What the piece brought goes to the worker.
    Wake();
    return true;
}

void CKOV5_Trader::RunLinkCheck() {
    // What waits may stall during the check: the worker refuses it then.
    if (IsLive(State()) || settings_.auto_connect) {
        const GatewayQueue::Call call(gateway_);
        link_->BeginChain();
        if (const HRESULT hr = LinkCheck(); FAILED(hr))
            WorkerFailed(hr);
    }
    // A silent gateway is asked again as soon as the call that asked has returned.
    check_due_ =
        Clock::now() + (link_->Silent() ? std::chrono::milliseconds(kWaitSlice) : TimeoutPeriod());
}

} // namespace mvr::trader
