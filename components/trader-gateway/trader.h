#pragma once
// CKOV5_Trader: the trader of a host scheduler that keeps the FIX session with the
// scheduler's client, logs every message to and from it in the day's trader log, and
// passes the client's application messages on to the gateway through its link.
//
// Threads: the host's routing thread (NewMessages), the worker (delivery to the host and
// the idle-time tasks), the waiting room's thread (client messages for the gateway that wait
// for the trader to catch up; the routing thread takes the next one only once the room is
// idle, so the two never work on orders at once) and whatever thread the link replies on.
// The worker alone hands messages to the host, and numbers and logs each one under the
// delivery lock, so the host sees MsgSeqNums in sending order.
#include "components/messages/control_message.h"
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/field_access.h"
#include "components/trader-gateway/gateway_link.h"
#include "components/trader-gateway/log_text.h"
#include "components/trader-gateway/order_cache.h"
#include "components/trader-gateway/record_queue.h"
#include "components/trader-gateway/replay_gate.h"
#include "components/trader-gateway/sequence_cache.h"
#include "components/trader-gateway/settings.h"
#include "components/trader-gateway/trader_class.h"
#include "components/trader-gateway/trader_log.h"
#include "components/trader-gateway/waiting_room.h"
#include "interfaces/protocol.h"
#include "interfaces/trader.h"
#include "platform/eventlog/report_throttle.h"
#include "platform/eventlog/throttled_reports.h"
#include "platform/sync/bounded_mutex.h"
#include "platform/sync/bounded_thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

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
// How long an order waits for the trader to catch up on the gateway's messages, from when
// it is taken: for a registration under way, for its replay to be delivered, and, after a
// registration, for the statuses of a venue or instrument not yet heard of, all together.
inline constexpr auto kCatchUpWait = std::chrono::seconds(10);
// Client messages for the gateway that wait for the catch-up at once (WaitingRoom).
inline constexpr std::size_t kMaxWaiting = 1000;

// How a client message for the gateway may wait for the trader to catch up: until its
// deadline, on the waiting room's thread only. The host's thread never waits: a message that
// would is moved to the waiting room.
struct CatchUpBound {
    std::chrono::steady_clock::time_point deadline;
    // The room whose message is served, and its number there; none on the host's thread.
    WaitingRoom* room = nullptr;
    std::uint64_t number = 0;

    bool MayWait() const { return room != nullptr; }
    // True once the wait is to end as at the deadline.
    bool CutShort() const { return room && room->IsCutShort(number); }
};

class CKOV5_Trader final : public ComObject<CKOV5_Trader, ITrader>, private LinkReplies {
public:
    // `waiting`: how many client messages may wait for the catch-up at once.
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
        Report(TRACE_SEVERITY, 0, function, text);
    }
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
    // The host routes: the worker may hand over what it holds.
    void HostRoutes();
    HRESULT StartWorker();
    void StopWorker();
    // The waiting room's thread (order_intake.cpp): started and stopped with the worker.
    HRESULT StartWaiter();
    void StopWaiter();
    // Serves the waiting room until it closes, or until a later start (`round`) takes over.
    void WaiterMain(std::uint64_t round);
    OwnedMessage MakeMessage(MessageType type, MessageSide side, std::u16string_view name) const;

    // Intake (intake.cpp).
    // A message from the host: owned when it is addressed to this trader, else only lent
    // for the call, since the host hands it on to a listener that ends it.
    OwnedMessage FromHost(ISMessage* message) const;
    HRESULT TakeMessage(ISMessage* message);
    HRESULT ProcessNewMessage(Record& record);
    HRESULT LogonBranch(Record& record, std::uint32_t noted_last_in, bool& waiting);
    HRESULT ApplicationBranch(Record& record, std::span<const MessageField> fields);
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
    HRESULT DeliverSession(Record& record);
    HRESULT DeliverBatch();
    HRESULT HandOver(std::span<ISMessage*> messages);
    // A hand-over the host refused (the client's line is gone, or going): reported, at most a
    // few times a minute under `key`, and answered with kRefused.
    HRESULT HandOverRefused(HRESULT hr, std::u16string_view function, std::u16string_view text,
                            char key);
    // Ends the client's session, not the trader: back to not synchronised, so what the
    // gateway sends meanwhile waits for the next Logon, and the listeners start afresh.
    void EndClientSession();
    bool WaitForWork();
    // True once a Timeout has passed since the time-out tasks last ran (and counts them as
    // run): a client that keeps the worker busy must not keep the link check away.
    bool TimeoutTasksDue();
    void TimeoutTasksRan();
    HRESULT WorkerFailed(HRESULT code);

    // Log and caches (restore.cpp).
    HRESULT ReadPreviousState();
    void RestoreRecord(const TraderLogRecord& stored, std::uint32_t position);
    void CacheInput(const Record& record, bool report);
    bool HeldBeyondGap(const Record& record, std::uint32_t last) const;
    void RaiseLastIn(std::uint32_t seq);
    void TakeHeldBeyondGap();
    void RestoreOrder(const Record& record, const std::vector<LogField>& fields);
    void CacheOutput(const Record& record);
    HRESULT ParseLoggedMessage(MessageType type, std::string_view text, OwnedMessage& out);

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

    // Send path and reply road (intake.cpp, reply_road.cpp). A message that would wait on the
    // host's thread is moved to the waiting room and S_OK returned.
    HRESULT SendToGateway(Record& record, const CatchUpBound& bound);
    HRESULT Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                  VARIANT_BOOL sent, std::uint64_t created, std::uint64_t transmitted) override;
    void Notice(std::u16string_view function, std::u16string_view text) override;
    bool Terminated() const override { return State() == kTerminated; }
    void CatchUpHolds() override { Wake(); }
    void Failed(HRESULT code, std::u16string_view function, std::u16string_view text) override {
        Error(code, function, text);
    }
    // Delivers a few of what the link's catch-up holds, unless a batch already waits for the
    // host; false when nothing was taken.
    bool TakeCatchUp();
    bool ClaimMessageId(std::int16_t connection, std::uint32_t id);
    std::atomic<std::uint32_t>& LastIdOf(std::int16_t connection);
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

    // Replies (reply_check.cpp): updates the caches from a parsed gateway message and
    // completes an execution report; `live` is false while the day's log is replayed.
    HRESULT MVRReply(Record& record, bool live);
    HRESULT RunStatusHandler(Record& record);
    HRESULT CheckByType(Record& record, bool live, HRESULT result);
    // A client order checked and entered (order_intake.cpp); `handled` when it was answered
    // here (a duplicate or a refusal), or moved to the waiting room, and is not to be sent.
    HRESULT EnterOrder(Record& record, const CatchUpBound& bound, bool& handled);
    // What became of a wait for the catch-up: over, the message refused and answered, or
    // left to the waiting room (the host's thread does not wait).
    enum class Waited { ready, refused, later };
    // Takes the link for a message to the gateway, waiting within `bound` for a
    // registration under way.
    Waited TakeLinkForOrder(std::unique_lock<mvr::sync::BoundedMutex>& link, Record& record,
                            const CatchUpBound& bound, HRESULT& result);
    // Waits within `bound` for the replay of the last registration to be delivered.
    Waited AwaitCatchUp(const std::shared_ptr<ReplayGate>& catch_up, Record& record,
                        const CatchUpBound& bound, HRESULT& result);
    HRESULT RefuseCatchingUp(Record& record);
    // Until `until`, an order naming a venue or an instrument that no status has told of yet
    // waits for it; `later` when it would wait and `bound` does not let it.
    Waited AwaitStatuses(const Record& record, std::chrono::steady_clock::time_point until,
                         const CatchUpBound& bound);
    // Moves a client message for the gateway to the waiting room, behind those there; refused
    // at once when the room is full. `entered`: an order already in the order cache.
    HRESULT MoveToWaitingRoom(Record& record, const CatchUpBound& bound, bool entered);
    // A message of the waiting room, sent or refused on the room's thread.
    void ServeWaiting(WaitingMessage& waiting);
    // Before the client's session ends (a Logout from either side): what waits for the
    // catch-up gives up, so the client hears of it in this session. Waits a little for the
    // answers; never on the waiting room's own thread.
    void SettleWaiting();
    // With messages in the waiting room, the next one goes behind them: true once the room
    // has drained, so it is taken here; false while the room waits for the catch-up (or did
    // not drain within the bound), so it waits there too.
    bool DrainWaitingRoom();
    // Restart (restore.cpp): a logged message to the client through MVRReply again.
    void RestoreReply(Record& record);
    // The venues and instruments of the gateway's statuses, which client orders are checked
    // against (exchange_cache.h); rebuilt from the day's log at start.
    ExchangeCache exchange_{
        [this](std::u16string_view function, std::u16string_view text) { Trace(function, text); }};

    // Gateway link (link.cpp).
    HRESULT RecoverState(Record& record);
    HRESULT MVRRegister(Record& record, bool answer_client);
    HRESULT MVRUnregister(Record& record, bool answer_client, bool release_link);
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
    void ResumeSession(LONG before, std::uint32_t sessions_ended);
    HRESULT CommsDown();

    std::uint64_t Now() const;
    LONG State() const { return state_.load(); }

    LinkFactory link_factory_;
    Settings settings_;
    ComPtr<IConfigAndReport> config_;
    ComPtr<ILRHook> hook_;
    ComPtr<IProtocol> codec_;
    std::u16string scheduler_;
    std::u16string real_user_, real_domain_, machine_label_;
    // The INIT and TERM handed to the host each time; see control_message.h.
    std::unique_ptr<ControlMessage> init_message_, term_message_;

    std::atomic<LONG> state_{kCreated};
    std::atomic<std::uint32_t> last_in_{0};  // MsgSeqNum of the last client message logged
    std::atomic<std::uint32_t> last_out_{0}; // index (MsgSeqNum less OutputOffset) of the last
                                             // message to the client; only rises
    std::atomic<std::uint32_t> last_msg_id_{0};
    // The last ids of the gateway's other connections, which a trader receiving as an
    // administrator also hears from (see LastIdOf).
    std::array<std::atomic<std::uint32_t>, 3> other_msg_ids_{};
    std::atomic<std::uint32_t> input_offset_{0};
    std::atomic<std::uint32_t> output_offset_{0};
    std::atomic<std::uint32_t> last_secondary_order_id_{0};
    std::atomic<std::uint64_t> heartbeat_ticks_{0};
    std::atomic<std::uint64_t> last_sent_{0};
    std::chrono::steady_clock::time_point tasks_due_{}; // the worker's own
    std::atomic<std::uint64_t> last_received_{0};
    std::atomic<std::uint64_t> disconnected_since_{0};
    std::atomic<bool> apply_logon_sequence_{true};
    // Counts the client sessions ended by a Logout or a silent client, so a re-registration
    // resumes only the session it interrupted.
    std::atomic<std::uint32_t> sessions_ended_{0};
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

    // Held while a registration is made and its replay fetched; orders wait for it at most
    // kCatchUpWait.
    mvr::sync::BoundedMutex link_mutex_;
    std::unique_ptr<GatewayLink> link_;
    // The link's catch-up (GatewayLink::CatchUp), taken again at each registration (a link
    // may make it then); the worker takes its messages, orders wait for its replay.
    std::shared_ptr<ReplayGate> CatchUpGate() const;
    void SetCatchUpGate(std::shared_ptr<ReplayGate> gate);
    mutable std::mutex catch_up_mutex_;
    std::shared_ptr<ReplayGate> catch_up_;
    // When the link last registered (guarded by link_mutex_).
    std::chrono::steady_clock::time_point registered_at_{};

    mvr::sync::BoundedThread worker_;
    // Client messages for the gateway waiting for the catch-up, and the thread that serves them.
    WaitingRoom waiting_;
    mvr::sync::BoundedThread waiter_;
    std::atomic<std::uint64_t> waiter_round_{0};
};

} // namespace mvr::trader
