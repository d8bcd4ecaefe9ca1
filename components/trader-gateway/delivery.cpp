// Delivery to the host: the five queues, the header stamp, the log entry of each message
// and the worker that empties the queues.
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/fix_text.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/trader.h"
#include "interfaces/field_id.h"
#include "platform/com/activation.h"
#include "platform/com/guarded.h"
#include "platform/com/variant.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <array>
#include <iterator>
#include <utility>
#include <vector>

namespace mvr::trader {
namespace {

constexpr std::u16string_view kTradeProcess = u"TradeProcess";
constexpr std::u16string_view kAdmin = u"ADMIN";
constexpr HRESULT kLogFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
// What a listener answers when its network thread, busy with a client (a burst being handed
// on), did not take an INIT in time; the INIT is still before it and runs when it can.
constexpr HRESULT kNotInTime = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

bool NoSubId(std::u16string_view id) {
    return id.empty() || id[0] == u'\0' || id[0] == u' ' || id[0] == u'*';
}

} // namespace

void CKOV5_Trader::Wake() {
    {
        const std::lock_guard lock(wake_mutex_);
        wake_ = true;
    }
    wake_cv_.notify_all();
}

void CKOV5_Trader::PushControl(MessageType type, bool best_effort) {
    Record record;
    record.kind = RecordKind::control;
    record.type = type;
    record.best_effort = best_effort;
    record.created = record.transmitted = Now();
    // What the listener still reads of the ended session is refused until the next Logon.
    if (type == INIT_MESSAGE_TYPE)
        gateway_.EndSession();
    control_queue_.push(std::move(record));
    Wake();
}

void CKOV5_Trader::PushSession(Record record) {
    record.created = record.transmitted = Now();
    session_queue_.push(std::move(record));
    Wake();
}

void CKOV5_Trader::PushOutput(Record record) {
    out_queue_.push(std::move(record));
    Wake();
}

void CKOV5_Trader::Synchronise() {
    // One lock for the flush and the state change: a reply that sees the old state is
    // already in a pending queue when the flush runs.
    const std::lock_guard lock(state_mutex_);
    // Only into a session open and taken: a refused Logon's client hears nothing from the
    // gateway (its session ends at its next word), and what comes after the end of a session
    // waits for the next one.
    if (refusing_ || !logon_answered_)
        return;
    for (auto* pending : {&pending_lost_, &pending_live_}) {
        Record record;
        while (pending->try_pop(record))
            PushOutput(std::move(record));
    }
    if (State() == kNotSynchronised)
        state_ = kLoggedOn;
}

HRESULT CKOV5_Trader::SetHeaderFields(Record& record) {
    record.transmitted = Now();
    const bool application = IsApplicationMessageType(record.type);
    const std::u16string_view sub = application ? std::u16string_view(settings_.sub_id) : kAdmin;
    if (record.seq == 0 && record.type >= LOGON_MESSAGE_TYPE)
        record.seq = output_offset_ + last_out_ + 1;
    const std::array stamps{
        FieldStamp{SenderCompID, u"SenderCompID", settings_.comp_id, true},
        FieldStamp{SenderSubID, u"SenderSubID", std::u16string(sub), !NoSubId(sub)},
        FieldStamp{TargetCompID, u"TargetCompID", settings_.remote_comp_id, true},
        FieldStamp{MsgSeqNum, u"MsgSeqNum", text::FormatW(u"%u", record.seq),
                   record.type >= LOGON_MESSAGE_TYPE},
        FieldStamp{SendingTime, u"SendingTime", UtcStamp(record.transmitted), true},
        // A gap fill answering a ResendRequest may carry a number the client has seen
        // already; as a possible duplicate it is taken instead of ending the session.
        FieldStamp{PossDupFlag, u"PossDupFlag", u"Y", record.poss_dup},
        FieldStamp{OrigSendingTime, u"OrigSendingTime", UtcStamp(record.transmitted),
                   record.poss_dup},
    };
    FieldID failed{};
    const HRESULT hr = AppendStamps(record.message.Get(), stamps, failed);
    if (FAILED(hr))
        Report(ERROR_SEVERITY, hr, u"SetHeaderFields",
               text::FormatW(u"ISMessage::SetField(%d) error.", static_cast<int>(failed)),
               failed == SenderCompID ? kLinkModule : kModule);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CKOV5_Trader::LogMessage(Record& record) {
    Trace(u"LogMessage", u"LogMessage Start ...");
    if (const HRESULT hr = FormatLogText(record.message.Get(), record.log_text); FAILED(hr)) {
        if (hr != E_FAIL) {
            state_ = kError;
            Error(hr, u"LogFormatMessage", u"GetValueByPosition() error.");
        }
        return hr;
    }
    Trace(u"LogMessage", text::Widen(record.log_text));
    TraderLogRecord stored;
    stored.connection = static_cast<std::uint16_t>(record.connection);
    stored.kind = static_cast<std::uint32_t>(record.kind);
    stored.type = record.type;
    stored.seq = record.seq;
    stored.value = record.value;
    stored.create_time = record.created;
    stored.transmit_time = record.transmitted;
    stored.text = record.log_text;
    record.log_position = log_ ? log_->Put(stored) : kNoLogPosition;
    // A full log stops no delivery: the message is cached and goes on, unlogged.
    if (record.log_position == kNoLogPosition) {
        if (const auto held_back = log_full_.Admit()) {
            std::u16string notice = u"The trader log is full; messages go on without being logged.";
            if (*held_back > 0)
                notice += text::FormatW(u" %llu more were not logged since the last notice.",
                                        static_cast<unsigned long long>(*held_back));
            Error(kLogFull, u"LogMessage", notice);
        }
    }
    if (record.kind == RecordKind::output)
        CacheOutput(record); // numbers every message, exchange texts passed on included
    else if (record.type != ZARIX_MESSAGE_TYPE)
        CacheInput(record, true);
    Trace(u"LogMessage", u"LogMessage End ...");
    return S_OK;
}

void CKOV5_Trader::WorkerMain() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    TimeoutTasksRan();
    if (SUCCEEDED(hr)) {
        for (;;) {
            hr = TradeProcess();
            const LONG state = State();
            if (state == kError || state == kTerminated)
                break;
            std::unique_lock lock(wake_mutex_);
            wake_cv_.wait_for(lock, TimeoutPeriod());
        }
        CoUninitialize();
    }
}

bool CKOV5_Trader::WaitForWork() {
    // What stalls while the gateway thread is inside a call is refused at its bound, not at
    // the next Timeout.
    const auto until =
        gateway_.WorkerWaitsUntil(std::chrono::steady_clock::now() + TimeoutPeriod());
    std::unique_lock lock(wake_mutex_);
    if (wake_) {
        wake_ = false;
        return true;
    }
    const bool woken = wake_cv_.wait_until(lock, until, [&] { return wake_; });
    wake_ = false;
    return woken;
}

void CKOV5_Trader::TimeoutTasksRan() {
    tasks_due_ = std::chrono::steady_clock::now() + TimeoutPeriod();
}

bool CKOV5_Trader::TimeoutTasksDue() {
    if (std::chrono::steady_clock::now() < tasks_due_)
        return false;
    TimeoutTasksRan();
    return true;
}

HRESULT CKOV5_Trader::WorkerFailed(HRESULT code) {
    state_ = kError;
    Error(code, kTradeProcess, u"Serious error in message processing thread. Cannot continue!.");
    if (hook_)
        hook_->FatalError(code, Bstr(kModule).Get());
    return code;
}

HRESULT CKOV5_Trader::HandOver(std::span<ISMessage*> messages) {
    return hook_->NewMessages(static_cast<INT>(messages.size()), messages.data());
}

HRESULT CKOV5_Trader::HandOver(std::span<ISMessage*> messages, std::uint64_t& meant_for) {
    meant_for = SessionsOpened();
    return HandOver(messages);
}

HRESULT CKOV5_Trader::HandOverRefused(HRESULT hr, std::u16string_view function,
                                      std::u16string_view text, char key) {
    if (const auto report =
            refusals_.Admit(std::string_view(&key, 1), {},
                            {ERROR_SEVERITY, hr, std::u16string(function), std::u16string(text)}))
        Error(hr, function, report->text);
    else
        Trace(function, text);
    return kRefused;
}

CKOV5_Trader::Ended CKOV5_Trader::EndOpen(const std::function<bool(bool refusing)>& ends) {
    const std::lock_guard lock(state_mutex_);
    const bool open = IsLive(State()) || (logon_answered_ && State() == kNotSynchronised);
    if (!open || !ends(refusing_.has_value()))
        return {};
    state_ = kNotSynchronised;
    logon_answered_ = false;
    return {true, std::exchange(refusing_, std::nullopt)};
}

CKOV5_Trader::Ended CKOV5_Trader::EndLiveState() {
    return EndOpen([](bool) { return true; });
}

void CKOV5_Trader::EndClientSession(std::uint64_t meant_for) {
    // A session already over (a Logout, an earlier refusal) is not ended again: what was
    // queued for it meets the same closed line. Nor is one opened since: the INIT would close
    // the line of a client that did nothing wrong.
    if (EndOpen([&](bool) { return sessions_opened_ == meant_for; }).ended)
        PushControl(INIT_MESSAGE_TYPE, true);
}

std::uint64_t CKOV5_Trader::SessionsOpened() {
    const std::lock_guard lock(state_mutex_);
    return sessions_opened_;
}

HRESULT CKOV5_Trader::DeliverControl(Record& record, Pass& pass) {
    ISMessage* raw = record.type == INIT_MESSAGE_TYPE ? init_message_.get() : term_message_.get();
    if (!raw)
        return E_UNEXPECTED;
    std::vector<Record> next;
    if (record.type == INIT_MESSAGE_TYPE) {
        const std::lock_guard lock(delivery_mutex_);
        if (const HRESULT hr = EndQueuedSession(next); FAILED(hr))
            return hr;
    }
    HRESULT hr = HandOver(std::span(&raw, 1));
    if (record.type == TERM_MESSAGE_TYPE) {
        pass = Pass::stop;
        return S_OK;
    }
    if (FAILED(hr) && record.best_effort)
        hr =
            HandOverRefused(hr, kTradeProcess,
                            u"The listeners were not started afresh after a refused message.", 'i');
    // The session is over either way: a listener slow to take the INIT is no reason to
    // stop the trader.
    else if (hr == kNotInTime)
        hr = HandOverRefused(hr, kTradeProcess,
                             u"A listener did not take the INIT in time; it starts afresh when "
                             u"it can.",
                             'l');
    if (FAILED(hr) || next.empty())
        return hr;
    std::optional<std::uint64_t> refused;
    {
        const std::lock_guard lock(delivery_mutex_);
        for (Record& later : next) {
            std::uint64_t meant_for = 0;
            hr = DeliverSession(later, meant_for);
            if (FAILED(hr))
                return hr;
            if (hr == kRefused && !refused)
                refused = meant_for;
        }
    }
    if (refused)
        EndClientSession(*refused);
    return S_OK;
}

// An INIT ends the session. A queued Logout is the session's last word (the refusal of a
// Logon, with its reason): it goes out before the INIT, and so does what was queued before it
// (a Reject of an order the gateway refused), in order, or the client would never hear of it.
// Of what came after the last Logout the Rejects are numbered and logged, for the client to ask
// for again, and the rest is dropped, up to an answer to the next connection's Logon: an INIT
// taken late finds it queued already, and that answer and what follows it are left in `next`,
// for that connection after the INIT, its session as it stands. The session is over before the
// INIT is handed on. The caller holds the delivery lock.
HRESULT CKOV5_Trader::EndQueuedSession(std::vector<Record>& next) {
    std::vector<Record> queued;
    std::size_t last_word = 0; // one past the last Logout
    std::size_t next_from = 0; // the next connection's Logon answer
    {
        // Taken with the state decided: a Logon answered meanwhile is among what is taken,
        // and its session stays, or comes after it, and makes its session live after this.
        const std::lock_guard lock(state_mutex_);
        for (Record earlier; session_queue_.try_pop(earlier);)
            queued.push_back(std::move(earlier));
        for (std::size_t i = 0; i < queued.size(); ++i)
            if (queued[i].type == LOGOUT_MESSAGE_TYPE)
                last_word = i + 1;
        next_from = last_word;
        while (next_from < queued.size() && queued[next_from].type != LOGON_MESSAGE_TYPE)
            ++next_from;
        if (next_from == queued.size() && State() != kTerminated && State() != kError) {
            state_ = kNotSynchronised;
            logon_answered_ = false;
            refusing_.reset();
        }
    }
    for (std::size_t i = 0; i < next_from; ++i) {
        const bool owed = i < last_word;
        if (!owed && queued[i].type != REJECT_MESSAGE_TYPE)
            continue;
        if (const HRESULT hr = owed ? DeliverSession(queued[i]) : StoreSession(queued[i]);
            FAILED(hr))
            return hr;
    }
    next.assign(std::make_move_iterator(queued.begin() + static_cast<std::ptrdiff_t>(next_from)),
                std::make_move_iterator(queued.end()));
    return S_OK;
}

// The caller holds the delivery lock from taking the record on.
HRESULT CKOV5_Trader::StoreSession(Record& record) {
    if (!record.stamped) {
        if (const HRESULT hr = SetHeaderFields(record); FAILED(hr))
            return hr;
        record.stamped = true;
    }
    if (!record.no_relog) {
        if (const HRESULT hr = LogMessage(record); FAILED(hr)) {
            Error(hr, kTradeProcess, u"Cannot log session message!");
            return hr;
        }
        record.no_relog = true;
    }
    return S_OK;
}

// The caller holds the delivery lock from taking the record on, for both forms.
HRESULT CKOV5_Trader::DeliverSession(Record& record) {
    std::uint64_t meant_for = 0;
    return DeliverSession(record, meant_for);
}

HRESULT CKOV5_Trader::DeliverSession(Record& record, std::uint64_t& meant_for) {
    if (const HRESULT hr = StoreSession(record); FAILED(hr))
        return hr;
    ISMessage* raw = record.message.Release();
    if (const HRESULT hr = HandOver(std::span(&raw, 1), meant_for); FAILED(hr))
        return HandOverRefused(hr, kTradeProcess, u"Cannot send session message!", 's');
    // Any message sent, not only a Heartbeat, shows the client that the session lives.
    last_sent_ = Now();
    return S_OK;
}

HRESULT CKOV5_Trader::DeliverBatch(std::uint64_t& meant_for) {
    Trace(kTradeProcess, u"Start collecting batch of messages to send.");
    const std::lock_guard lock(delivery_mutex_);
    std::array<ISMessage*, kBatchSize> batch{};
    std::array<Record, kBatchSize> records;
    std::size_t count = 0;
    HRESULT failure = S_OK;
    while (count < kBatchSize && out_queue_.try_pop(records[count])) {
        Record& record = records[count];
        // Numbered already: the copy of a message the host refused in an earlier session,
        // made from its log text. The client may have had it, and checks its SendingTime
        // against its clock: it goes as a message sent again.
        if (record.seq == 0) {
            if (FAILED(failure = SetHeaderFields(record)) || FAILED(failure = LogMessage(record)))
                break;
        } else if (FAILED(MarkSentAgain(record.message.Get(), UtcStamp(Now())))) {
            Error(E_FAIL, kTradeProcess, u"ISMessage::SetField(PossDupFlag) error.");
        }
        batch[count] = record.message.Release();
        ++count;
    }
    if (count > 0) {
        // Numbered and logged, what the host did not take is there for the client to ask for
        // again in its next session.
        if (const HRESULT hr = HandOver(std::span(batch.data(), count), meant_for); FAILED(hr)) {
            HandOverRefused(hr, kTradeProcess,
                            text::FormatW(u"<%u> messages were not taken; the client's session "
                                          u"ends.",
                                          static_cast<unsigned>(count)),
                            'b');
            return FAILED(failure) ? failure : kRefused;
        }
        last_sent_ = Now();
        Trace(kTradeProcess, text::FormatW(u"<%u> messages sent.", static_cast<unsigned>(count)));
    }
    return failure;
}

void CKOV5_Trader::DeliverAtStop() {
    // Handed over while the host takes it within the stop's bound; numbered and logged either
    // way, so the client can ask for it again at its next logon.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerStopMs);
    const std::lock_guard lock(delivery_mutex_);
    for (Record record; session_queue_.try_pop(record);) {
        const bool hand_over = host_ready_ && std::chrono::steady_clock::now() < until;
        if (FAILED(hand_over ? DeliverSession(record) : StoreSession(record)))
            break;
    }
}

HRESULT CKOV5_Trader::TradeProcess() {
    try {
        for (;;) {
            const LONG state = State();
            if (state == kError)
                return S_OK;
            Record record;
            const bool ready = host_ready_ || state == kTerminated;
            if (state == kTerminated) {
                // What is queued for the client (the refusals of what waited for the gateway
                // among it) goes before the TERM, which follows from the state, so a worker
                // that sees the state first never misses it, and it goes once.
                for (Record dropped; control_queue_.try_pop(dropped);) {
                }
                DeliverAtStop();
                if (host_ready_) {
                    record.kind = RecordKind::control;
                    record.type = TERM_MESSAGE_TYPE;
                    Pass pass = Pass::next;
                    DeliverControl(record, pass);
                }
                return S_OK;
            }
            // What waits for the gateway is refused once it has stalled, whatever call to the
            // gateway is under way.
            RefuseStalled(GatewayQueue::Refuser::worker);
            if (!ready ||
                (control_queue_.empty() && session_queue_.empty() && out_queue_.empty())) {
                // Taking a catch-up's messages that the client does not get (the exchange's
                // statuses) leaves the session as idle as waiting does.
                const bool took = TakeCatchUp();
                if (!took && (WaitForWork() || !ready))
                    continue;
                if (!ready || !TimeoutTasksDue())
                    continue;
                SayHeldBack();
                if (const HRESULT hr = MVRTimeoutTasks(); FAILED(hr))
                    return WorkerFailed(hr);
                continue;
            }
            // Busy, the session needs no Heartbeat and hears from its client; only the reports
            // held back are said in their time.
            if (TimeoutTasksDue())
                SayHeldBack();
            if (control_queue_.try_pop(record)) {
                Pass pass = Pass::next;
                if (const HRESULT hr = DeliverControl(record, pass); FAILED(hr))
                    return WorkerFailed(hr);
                if (pass == Pass::stop)
                    return S_OK;
                continue;
            }
            if (std::unique_lock lock(delivery_mutex_); session_queue_.try_pop(record)) {
                std::uint64_t meant_for = 0;
                const HRESULT hr = DeliverSession(record, meant_for);
                lock.unlock();
                if (hr == kRefused)
                    EndClientSession(meant_for);
                else if (FAILED(hr))
                    return WorkerFailed(hr);
                continue;
            }
            // A catch-up's messages come a few at a time, between the session's own, so a
            // long replay never holds back an answer to the client.
            if (TakeCatchUp())
                continue;
            std::uint64_t meant_for = 0;
            if (const HRESULT hr = DeliverBatch(meant_for); hr == kRefused)
                EndClientSession(meant_for);
            else if (FAILED(hr))
                return WorkerFailed(hr);
        }
    } catch (...) {
        state_ = kError;
        Error(DISP_E_EXCEPTION, kTradeProcess, u"Exception error.");
        if (hook_)
            hook_->FatalError(DISP_E_EXCEPTION, Bstr(kModule).Get());
        return DISP_E_EXCEPTION;
    }
}

} // namespace mvr::trader
