#pragma once
// CKOV5_Trader: the trader of a host scheduler that keeps the FIX session with the
// scheduler's client, logs every message to and from it in the day's trader log, and
// passes the client's application messages on to the gateway through its link.
//
// Threads: the host's routing thread (NewMessages: it answers the session messages and only
// queues what is for the gateway), the gateway thread (the one that calls the gateway: it
// takes the queued client messages in turn, registers and checks the link), the worker
// (delivery to the host, the session's idle-time tasks, and the refusal of queued messages
// that stall while the gateway thread is inside a call) and whatever thread the link replies
// on. The worker alone hands messages to the host, and numbers and logs each one under the
// delivery lock, so the host sees MsgSeqNums in sending order; it never calls the gateway, so
// nothing the client is owed waits behind such a call.
#include "components/messages/control_message.h"
#include "components/trader-gateway/call_chain.h"
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/gateway_queue.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/order_cache.h"
#include "components/trader-gateway/record_queue.h"
#include "components/trader-gateway/replay_gate.h"
#include "components/trader-gateway/sequence_cache.h"
#include "components/trader-gateway/settings.h"
#include "components/trader-gateway/taken_ids.h"
#include "components/trader-gateway/trader_class.h"
#include "components/trader-gateway/trader_log.h"
#include "interfaces/protocol.h"
#include "interfaces/trader.h"
#include "platform/eventlog/report_throttle.h"
#include "platform/eventlog/throttled_reports.h"
#include "platform/sync/bounded_mutex.h"
#include "platform/sync/bounded_thread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace mvr::trader {

// How far beyond the expected number a client's MsgSeqNum or NewSeqNo may run: the
// caches grow by one element per number skipped.
inline constexpr std::uint32_t kMaxSequenceAdvance = 100'000;
// Messages handed to the host in one call.
inline constexpr std::size_t kBatchSize = 10;
// The shortest wait of the worker, so a Timeout of 0 never makes it spin.
inline constexpr ULONG kMinWaitMs = 50;
// A hand-over the host did not take: the session it belonged to ends, the trader goes on.
inline constexpr HRESULT kRefused = S_FALSE;
// How long Terminate waits for the worker before it leaves it behind.
inline constexpr ULONG kWorkerStopMs = 10'000;
// How long Terminate waits for a call to the gateway under way: the waiting messages'
// refusals go to the host meanwhile, and a call that takes longer is left to end by itself.
inline constexpr ULONG kGatewayStopMs = 2'000;
// How long client messages for the gateway may wait while the gateway takes none of them
// (a registration under way and its replay to be delivered, a gateway that does not answer)
// before they are refused rather than sent; and how long, after a registration, an order
// waits for the statuses of a venue or instrument not yet heard of. A message that waits its
// turn while the gateway takes the ones before it is not refused.
inline constexpr auto kGatewayWait = std::chrono::seconds(10);
// Client messages that wait for the gateway at once (GatewayQueue).
inline constexpr std::size_t kMaxWaiting = 1000;
// How long a message that finds the queue full waits for room, once the gateway has taken
// nothing for kGatewayWait, for the refusal of what waits to make it.
inline constexpr auto kRoomWait = std::chrono::seconds(1);

// Why a client message for the gateway was not sent.
enum class Unsent {
    late,     // its bound passed while it waited
    full,     // too many were waiting
    ended,    // the client's session ended
    stopping, // the trader stops
    lent,     // not the trader's own message, so it could not wait
    stopped,  // the trader stopped (it was killed) while it waited
};

class CKOV5_Trader final : public ComObject<CKOV5_Trader, ITrader>, private LinkReplies {
public:
    // `waiting`: how many client messages may wait for the gateway at once.
    explicit CKOV5_Trader(LinkFactory link_factory, std::size_t waiting = kMaxWaiting);
    CKOV5_Trader();
    ~CKOV5_Trader() override;

    // ITrader
    HRESULT Initialize(IConfigAndReport* pIUnkConfRep, BSTR bsScheduler, ILRHook* pTraderHook,
                       BSTR* bsCompID, BSTR* bsUbID) override;
    HRESULT Terminate(VARIANT_BOOL fKeepLogEntries) override;
    HRESULT NewMessages(LONG cMessages, ISMessage** pvMessages) override;
    HRESULT Pause() override { return S_OK; }
    HRESULT Continue() override { return S_OK; }
    HRESULT get_CompID(BSTR* pVal) override;
    HRESULT get_SubID(BSTR* pVal) override;
    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_StateId(LONG* pVal) override;

private:
    // Reports (reporter.cpp).
    void Report(Severity severity, HRESULT code, std::u16string_view function,
                std::u16string_view text, std::u16string_view module = kModule) const;
    void Error(HRESULT code, std::u16string_view function, std::u16string_view text) const {
        Report(ERROR_SEVERITY, code, function, text);
    }
    void Trace(std::u16string_view function, std::u16string_view text) const {
        if (!restoring_)
            Report(TRACE_SEVERITY, 0, function, text);
    }
    // Set on the thread that restores the records of the log at start: a busy day's log holds
    // a million, and the traces of their checks would be millions of lines of nothing new.
    static thread_local bool restoring_;
    // A report that one client message causes, which a client can repeat at will: at most a
    // few a minute of each kind (and detail) reach the event log, the next one saying how
    // many were held back; the others are traced.
    void ClientReport(Severity severity, HRESULT code, std::u16string_view function,
                      std::u16string_view text, std::string_view kind,
                      std::u16string_view detail = {}) const;
    // Writes the last of the reports held back whose count no later report said, once their
    // window is over (all of them, with `all`: the last word at a stop).
    void SayHeldBack(bool all = false) const;
    void Fatal(HRESULT code, std::u16string_view text);

    // Start and stop (trader.cpp).
    HRESULT ReadIdentity();
    // Initialize's steps, and the end of a run (Terminate's steps).
    HRESULT StartRun(IConfigAndReport* config, BSTR scheduler, ILRHook* hook, BSTR* comp_id,
                     BSTR* sub_id);
    HRESULT EndRun();
    // Whether a Terminate has asked the start under way to end.
    bool StopAsked() const { return phase_.load(std::memory_order_relaxed) == Phase::stop_asked; }
    // The host routes: the worker may hand over what it holds.
    void HostRoutes();
    HRESULT StartWorker();
    void StopWorker();
    // The gateway thread (gateway_calls.cpp): started with the worker, stopped before it.
    HRESULT StartGatewayCalls();
    // Refuses what waits for the gateway and lets a call under way end, within a bound.
    void StopGatewayCalls();
    void GatewayMain();
    // One turn of the gateway thread: a link check when due, else the next message once it is
    // ready; waits when there is nothing to do.
    void GatewayTurn();
    // Whether the front message may be sent now; waits a moment for it when not, and refuses
    // what waits once it has stalled.
    bool ReadyToSend(const GatewayFront& front);
    void Serve(GatewayItem& item);
    void RunLinkCheck();
    OwnedMessage MakeMessage(MessageType type, MessageSide side, std::u16string_view name) const;

    // Intake (intake.cpp).
    // A message from the host: owned when it is addressed to this trader, else only lent
    // for the call, since the host hands it on to a listener that ends it.
    OwnedMessage FromHost(ISMessage* message) const;
    HRESULT TakeMessage(ISMessage* message);
    HRESULT ProcessNewMessage(Record& record);
    // Queues the Logon for the gateway thread, which registers and answers it.
    HRESULT QueueLogon(Record& record, std::uint32_t noted_last_in);
    HRESULT LogonBranch(Record& record, std::uint32_t noted_last_in);
    HRESULT ApplicationBranch(Record& record, std::span<const MessageField> fields);
    // Queues a client message for the gateway, behind those waiting; a full queue holds the
    // host's thread while the gateway takes messages.
    HRESULT QueueForGateway(Record& record);
    // With WaitSecondMessageToSynchronize: the held-back replies go to the client once what
    // came before this message has been dealt with.
    void QueueRelease();
    // A tag that appears twice outside a repeating group (0: none), with the fields read.
    long RepeatedTag(const Record& record, std::vector<MessageField>& fields) const;
    HRESULT RefuseRepeatedTag(Record& record, long tag);
    HRESULT RejectToClient(HRESULT code, std::u16string_view function, std::u16string_view text,
                           Record& record, std::uint32_t tag, HRESULT result);
    // A client message of a kind the trader does not take, answered (unsupported.cpp).
    HRESULT RefuseUnsupported(Record& record);
    HRESULT FixBusinessReject(const Record& client, std::u16string_view ref_msg_type);
    // An order refused on its way out keeps its refusal for a resend with PossDup.
    void NotSent(const Record& record, std::u16string_view why);

    // Refusals of what was not sent (gateway_calls.cpp): the text says what it waited for.
    HRESULT RefuseUnsent(Record& record, Unsent why);
    // `catching_up`: the trader was catching up when the message was taken out to be refused.
    HRESULT RefuseUnsent(Record& record, Unsent why, bool catching_up);
    // Refuses what waits for the gateway once it has done nothing for the trader for
    // kGatewayWait, when `who` is the one to: the gateway thread between its calls, the
    // worker during one.
    void RefuseStalled(GatewayQueue::Refuser who);
    // The gateway answered a call or called back: what waits for it has the whole bound
    // again, unless it waits for the catch-up, which has its own.
    void Heard();
    // Refuses every message waiting for the gateway: the session ended (a Logout from either
    // side), after which nothing more is taken until the next Logon, or the trader stops
    // (`Unsent::stopping`), after which nothing more is taken.
    void RefuseWaiting(Unsent why);

    // Delivery (delivery.cpp).
    void PushControl(MessageType type, bool best_effort = false);
    void PushSession(Record record);
    void PushOutput(Record record);
    void Wake();
    // Releases the held-back replies to the client and sets the logged-on state.
    void Synchronise();
    HRESULT SetHeaderFields(Record& record);
    HRESULT LogMessage(Record& record);
    void WorkerMain();
    HRESULT TradeProcess();
    enum class Pass { next, stop };
    HRESULT DeliverControl(Record& record, Pass& pass);
    // What the session an INIT ends is owed goes before it; the next connection's share stays
    // for after it (`next`).
    HRESULT EndQueuedSession(std::vector<Record>& next);
    HRESULT DeliverSession(Record& record);
    // `meant_for`: the session the message was handed over to (see HandOver).
    HRESULT DeliverSession(Record& record, std::uint64_t& meant_for);
    // Numbers and logs a session message without handing it over: the client hears of it
    // when it asks for what it missed.
    HRESULT StoreSession(Record& record);
    // At a stop: what is queued for the client is numbered, logged and handed over.
    void DeliverAtStop();
    HRESULT DeliverBatch(std::uint64_t& meant_for);
    HRESULT HandOver(std::span<ISMessage*> messages);
    // `meant_for`: the session open with the client as they were handed over, the one a
    // refusal of them ends (EndClientSession).
    HRESULT HandOver(std::span<ISMessage*> messages, std::uint64_t& meant_for);
    // How many sessions were opened so far (sessions_opened_, read under the state lock).
    std::uint64_t SessionsOpened();
    // A hand-over the host refused (the client's line is gone, or going): reported, at most a
    // few times a minute under `key`, and answered with kRefused.
    HRESULT HandOverRefused(HRESULT hr, std::u16string_view function, std::u16string_view text,
                            char key);
    // What ended: a session, and for one whose Logon was refused, its reason.
    struct Ended {
        bool ended = false;
        std::optional<std::u16string> refusal;
    };
    // The one step that ends the session open with the client (its Logon answered, taken or
    // refused), shared by every path that ends a session: decided under the state lock on the
    // session as it is then, when `ends`, told whether its Logon was refused, says this path ends
    // it, so that each is ended once, whichever path gets there first. The session goes back to
    // not synchronised, so what the gateway sends meanwhile waits for the next Logon.
    Ended EndOpen(const std::function<bool(bool refusing)>& ends);
    // Ends the session open; what ended (nothing when it ended already, whoever ended it).
    Ended EndLiveState();
    // Ends what is open with the client, whose line is gone: no Logout, and the listeners
    // start afresh. Only the session `meant_for` names: a message of an ended session that
    // meets a line already closed says nothing of the next client's, opened meanwhile.
    void EndClientSession(std::uint64_t meant_for);
    // Waits for work, at most a Timeout and never past the stall of what waits for the
    // gateway while the gateway thread is inside a call.
    bool WaitForWork();
    // True once a Timeout has passed since the time-out tasks last ran (and counts them as
    // run): a client that keeps the worker busy must not keep the held-back reports away.
    bool TimeoutTasksDue();
    void TimeoutTasksRan();
    // An unrecoverable failure of the worker or of the gateway thread: the host restarts.
    HRESULT WorkerFailed(HRESULT code);

    // Log and caches (restore.cpp).
    HRESULT ReadPreviousState();
    // Takes the record's text; `fields` are its parsed fields.
    void RestoreRecord(TraderLogRecord& stored, std::uint32_t position,
                       const std::vector<LogField>& fields);
    void CacheInput(const Record& record, bool report);
    bool HeldBeyondGap(const Record& record, std::uint32_t last) const;
    void RaiseLastIn(std::uint32_t seq);
    void TakeHeldBeyondGap();
    void RestoreOrder(const Record& record, const std::vector<LogField>& fields);
    void CacheOutput(const Record& record);
    // The session's numbers beside the log (see trader_log.h): kept as each message is
    // cached, taken up after the records at start.
    void Keep(std::size_t index, std::uint32_t value);
    void TakeUpKeptNumbers();
    HRESULT ParseLoggedMessage(MessageType type, std::string_view text, OwnedMessage& out);
    // The same with the text's fields parsed already.
    HRESULT ParseLoggedMessage(MessageType type, std::string_view text,
                               const std::vector<LogField>& fields, OwnedMessage& out);

    // Session (session_builders.cpp, session_checks.cpp).
    HRESULT BuildSession(MessageType type, std::u16string_view name, Record& record);
    HRESULT FixLogon(Record& client);
    HRESULT FixLogout(Record& client);
    HRESULT FixHeartbeat(Record& client);
    HRESULT FixTestRequest();
    HRESULT FixFillGap(std::uint32_t seq, std::uint32_t new_seq, bool gap_fill);
    HRESULT FixResend(std::uint32_t begin, std::uint32_t end);
    HRESULT FixReject(Record& client);
    HRESULT ValidateFixInputMessage(Record& record);
    HRESULT CheckCompIds(Record& record);
    // A tag sent without a value: refused (FIX 4.4 SessionRejectReason 4).
    HRESULT CheckValuesPresent(Record& record);
    // A refused message takes its number when it is the one expected, so that what the
    // client sends next is in order.
    void TakeRefusedNumber(const Record& record);
    HRESULT CheckSequenceBound(Record& record);
    bool IgnoredDuplicate(const Record& record);
    HRESULT IsInOrder(Record& record);
    HRESULT MVRHeartbeat(Record& record);
    HRESULT MVRResend(Record& record);
    HRESULT ResendOne(std::uint32_t index, const CacheEntry& entry);
    bool Resendable(const std::optional<CacheEntry>& entry) const;
    HRESULT MVRInitTerm(MessageType type, OwnedMessage& out);
    HRESULT MVRTimeoutTasks();

    // Send path and reply road (intake.cpp, reply_road.cpp).
    HRESULT SendToGateway(Record& record);
    // A message's fate across its call to the gateway and a stop of the trader
    // (send_fate.cpp). Before the call: a restart from here on takes the message as one the
    // gateway may have.
    void MarkCallBegun(const Record& record);
    // Answers the client by the call's result: the gateway took the message, or refused it; a
    // call that ran out of time with its answer still to come holds the message until that
    // answer (AwaitLateSend) and sends nothing after it meanwhile.
    HRESULT SettleSend(Record& record, HRESULT hr, const SentMessage& sent,
                       std::u16string_view error);
    // Waits at most until `until` for the answer to the call that ran out of time; answers the
    // client once it comes.
    void AwaitLateSend(std::chrono::steady_clock::time_point until);
    // The gateway thread ends with that answer still to come.
    void LetGoOfLateSend();
    // At start, from the marks beside the log: what the client sent for the gateway that never
    // reached it before the trader stopped is refused, the refusals stored for the client's
    // next Logon, and a call left under way is reported.
    void SettleAtStart();
    void ReportCallUnderWay(std::uint32_t seq);
    void RefuseNeverSent(std::uint32_t begun);
    HRESULT Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                  VARIANT_BOOL sent, std::uint64_t created, std::uint64_t transmitted) override;
    void Notice(std::u16string_view function, std::u16string_view text) override;
    bool Terminated() const override { return State() == kTerminated; }
    void CatchUpHolds() override;
    void Failed(HRESULT code, std::u16string_view function, std::u16string_view text) override {
        Error(code, function, text);
    }
    // Delivers a few of what the link's catch-up holds, unless a batch already waits for the
    // host; false when nothing was taken.
    bool TakeCatchUp();
    // Fetches the catch-up's next piece when one is wanted (on the gateway thread); true when
    // it did.
    bool FetchCatchUp();
    // Takes a gateway id on its connection: false when it was taken already. A message is
    // dropped only when its own id was taken, never for lying below the last one.
    bool ClaimMessageId(std::int16_t connection, std::uint32_t id);
    // A logged message's id, read back at start: taken, and its connection's last id raised.
    void RestoreMessageId(std::int16_t connection, std::uint32_t id);
    void ForgetMessageIds();
    std::atomic<std::uint32_t>& LastIdOf(std::int16_t connection);
    // The place of a connection's last id and ids taken: 0 for the trader's own connection
    // (and any it does not count apart), 1 + the connection for another.
    std::size_t IdSlot(std::int16_t connection) const;
    HRESULT StampReply(ISMessage* message, MessageType type, std::uint32_t id);
    HRESULT ParseReply(std::u16string_view text, std::uint32_t id, Record& record);
    HRESULT HandOverReply(Record& record, bool was_unsynchronised, bool replayed);
    enum class Direct { not_tried, delivered, failed, refused, lost };
    Direct TryDirect(Record& record, HRESULT& result);
    // One gateway message at a time on the reply road, so claiming its id and queueing it
    // happen in id order whichever thread calls back; a caller waits at most kRoadWait.
    mvr::sync::BoundedMutex road_mutex_;
    // Calls of NewMessages, one at a time; a call waits for the one before at most this long.
    mvr::sync::BoundedMutex intake_mutex_;
    // The message whose call ran out of time, until the gateway answers it (gateway thread).
    struct LateSendWait {
        Record record;
        std::shared_ptr<LateSend> answer;
    };
    std::optional<LateSendWait> late_send_;

    // Replies (reply_check.cpp): updates the caches from a parsed gateway message and
    // completes an execution report; `live` is false while the day's log is replayed.
    HRESULT MVRReply(Record& record, bool live);
    HRESULT RunStatusHandler(Record& record);
    HRESULT CheckByType(Record& record, bool live, HRESULT result);
    // A client order checked and entered (order_intake.cpp); `handled` when it was answered
    // here (a duplicate or a refusal) and is not to be sent.
    HRESULT EnterOrder(Record& record, bool& handled);
    // The catch-up still runs: what is for the gateway waits for it.
    bool CatchingUp() const;
    // Right after a registration, an order naming a venue or an instrument that no status
    // has told of yet waits for it, at most kGatewayWait after the registration and never
    // past the stall of what waits; true once it may go (told of, or the wait over).
    bool StatusesReady(const GatewayFront& front, std::chrono::steady_clock::time_point until);
    // An order naming a venue and an instrument, on a link whose statuses arrive by themselves.
    bool NeedsStatuses(const GatewayFront& front) const;
    // Restart (restore.cpp): a logged message to the client through MVRReply again.
    void RestoreReply(Record& record, const std::vector<LogField>& fields);
    // The venues and instruments of the gateway's statuses, which client orders are checked
    // against (exchange_cache.h); rebuilt from the day's log at start.
    ExchangeCache exchange_{
        [this](std::u16string_view function, std::u16string_view text) { Trace(function, text); }};

    // Gateway link (link.cpp).
    HRESULT RecoverState(Record& record);
    HRESULT MVRRegister(Record& record, bool answer_client);
    HRESULT MVRUnregister(Record& record, bool answer_client, bool release_link);
    // Answers the client's Logon; its session is open from then on.
    HRESULT AnswerLogon(Record& record);
    // Unregisters and releases the gateway's objects; the session is left as it is.
    HRESULT ReleaseLink(Record& record);
    // Answers a Logon the trader cannot take as a Logon, with a TestRequest: its session is
    // open, refusing what the client sends, until the client's next word (SayRefusal) or its
    // silence ends it with the Logout that says why.
    HRESULT RefuseLogon(Record& record);
    // A refused Logon's session ends with its Logout, after the client's message was dealt with.
    void SayRefusal();
    // The trader's ResendRequest for the client's messages from `from` on, unless one for that
    // gap is outstanding (or no session taken is open): 1 when queued or not asked, as the
    // session builders answer, or a builder's failure.
    HRESULT AskForGap(std::uint32_t from);
    HRESULT LinkCheck();
    HRESULT ConnectionState(std::u16string& error);
    LinkSetup MakeLinkSetup() const;
    // The sequence fields of the client's first Logon that carries LastMsgSeqNumSend.
    void ApplyLogonSequence(Record& record);
    // Registers again after a damaged link; a live session is resumed or ended.
    HRESULT Reconnect();
    // True when the link stands but what it missed could not all be fetched yet: its
    // catch-up stays open and fetches again at the next link check.
    bool CatchUpStalled();
    // The link check's second try at a catch-up whose fetch failed.
    void FetchAgain();
    HRESULT CommsDown();
    // Ends the session open with the client with a Logout saying `why` (a refused Logon's own
    // reason for one) and an INIT; false when none is (it ended already, whoever ended it).
    bool EndLiveSession(std::u16string_view why);
    // The same for a session that `ends` says this path ends (see EndOpen).
    bool EndWithLogout(const std::function<bool(bool refusing)>& ends, std::u16string_view why);

    std::uint64_t Now() const;
    LONG State() const { return state_.load(); }
    // The worker's longest wait and the period of the idle-time tasks and the link check.
    std::chrono::milliseconds TimeoutPeriod() const {
        return std::chrono::milliseconds(std::max(settings_.timeout_ms, kMinWaitMs));
    }

    LinkFactory link_factory_;
    Settings settings_;
    ComPtr<IConfigAndReport> config_;
    ComPtr<ILRHook> hook_;
    // The message class's factory, taken once a start has read the settings: a message made
    // through it does not look the class up in the registry again.
    ComPtr<IClassFactory> message_factory_;
    ComPtr<IProtocol> codec_;
    std::u16string scheduler_;
    std::u16string real_user_, real_domain_, machine_label_;
    // The INIT and TERM handed to the host each time; see control_message.h.
    std::unique_ptr<ControlMessage> init_message_, term_message_;

    std::atomic<LONG> state_{kCreated};
    // Where a start stands. A Terminate during Initialize (the host stopping while the trader
    // reads a busy day's log), or before the first, asks it to end; Initialize then ends it.
    enum class Phase { fresh, starting, stop_asked, ended };
    std::atomic<Phase> phase_{Phase::fresh};
    std::atomic<std::uint32_t> last_in_{0};  // MsgSeqNum of the last client message logged
    std::atomic<std::uint32_t> last_out_{0}; // index (MsgSeqNum less OutputOffset) of the last
                                             // message to the client; only rises
    std::atomic<std::uint32_t> last_msg_id_{0};
    // The last ids of the gateway's other connections, which a trader receiving as an
    // administrator also hears from (see LastIdOf).
    std::array<std::atomic<std::uint32_t>, 3> other_msg_ids_{};
    // The ids taken, by IdSlot.
    std::mutex taken_ids_mutex_;
    std::array<TakenIds, 4> taken_ids_;
    std::atomic<std::uint32_t> input_offset_{0};
    std::atomic<std::uint32_t> output_offset_{0};
    std::atomic<std::uint32_t> last_secondary_order_id_{0};
    std::atomic<std::uint64_t> heartbeat_ticks_{0};
    std::atomic<std::uint64_t> last_sent_{0};
    std::chrono::steady_clock::time_point tasks_due_{}; // the worker's own
    std::atomic<std::uint64_t> last_received_{0};
    std::atomic<std::uint64_t> disconnected_since_{0};
    std::atomic<bool> apply_logon_sequence_{true};
    // The client's Logon is answered and its session not ended (under state_mutex_). The
    // session is open from its answer on, before the state says so: replies may wait for the
    // client's second message, and a Logout that comes meanwhile is still answered.
    bool logon_answered_ = false;
    // Why the open session's Logon was refused (under state_mutex_): such a session refuses
    // what the client sends, never goes live and asks for no gap.
    std::optional<std::u16string> refusing_;
    // The trader's last ResendRequest (under state_mutex_): the first number it asked for, in
    // which session, and when.
    struct Asked {
        std::uint32_t from = 0;
        std::uint64_t session = 0;
        std::uint64_t at = 0;
    };
    Asked asked_;
    // Sessions opened so far, each by its Logon's answer or refusal (under state_mutex_).
    std::uint64_t sessions_opened_ = 0;
    std::atomic<std::int32_t> user_id_{0};
    // Set once the host has polled the state or routed a message here: its components
    // stand, so what the worker hands over can be routed.
    std::atomic<bool> host_ready_{false};

    std::shared_ptr<TraderLogStore> log_;
    // Reports of a full log, at most one a minute.
    mvr::eventlog::ReportThrottle log_full_{1, std::chrono::minutes(1)};
    // Reports of hand-overs the host refused: a client that leaves may leave many behind.
    mutable mvr::eventlog::ThrottledReports refusals_{3, std::chrono::minutes(1)};
    // Reports caused by client messages (ClientReport).
    mutable mvr::eventlog::ThrottledReports client_reports_{3, std::chrono::minutes(1)};
    OrderCache orders_;
    SequenceCache input_cache_, output_cache_;

    RecordQueue control_queue_, session_queue_, out_queue_;
    RecordQueue pending_lost_, pending_live_;
    std::mutex wake_mutex_;
    bool wake_ = false;
    std::condition_variable wake_cv_;
    std::mutex state_mutex_;
    std::mutex delivery_mutex_;

    // Held around each use of the link. The gateway thread makes the calls; the lock keeps a
    // release for a Logout in a failed trader, and the link's end, off a call under way.
    mvr::sync::BoundedMutex link_mutex_;
    std::unique_ptr<CallChain> link_;
    // The link's catch-up (GatewayLink::CatchUp), taken again at each registration (a link
    // may make it then); the worker takes its messages, orders wait for its replay.
    std::shared_ptr<ReplayGate> CatchUpGate() const;
    void SetCatchUpGate(std::shared_ptr<ReplayGate> gate);
    mutable std::mutex catch_up_mutex_;
    std::shared_ptr<ReplayGate> catch_up_;
    // When the link last registered (the gateway thread's).
    std::chrono::steady_clock::time_point registered_at_{};

    mvr::sync::BoundedThread worker_;
    // Client messages for the gateway, and the thread that takes them and calls the gateway.
    GatewayQueue gateway_;
    mvr::sync::BoundedThread gateway_thread_;
    // Set while a gateway thread runs, one left behind by a stop included.
    std::atomic<bool> gateway_running_{false};
    // The gateway thread's: when its next link check is due, and the front it traced.
    std::chrono::steady_clock::time_point check_due_{};
    std::uint64_t traced_front_ = ~std::uint64_t{0};
};

} // namespace mvr::trader
