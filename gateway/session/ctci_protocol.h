#pragma once
// CTCI_Protocol: the exchange session of one connection. It composes and answers the
// session's control messages, numbers, frames and keeps the orders it sends, checks the
// numbers of the frames it receives, and is the sink its transport reports to. It rebuilds
// its counters and resend cache from the day's data log when it initialises.
//
// Threads: the transport calls the sink methods on its own threads; they never take the
// protocol mutex, so a transport may call them from inside a call the protocol makes into
// it. Every call into the transport is made under the protocol mutex, after checking that
// a transport exists. Follow-up work that would hold a transport thread (LOGIN, LASTRECVD,
// RETRANSMIT, resends) is posted to the owner's worker.
#include "gateway/session/handle.h"
#include "gateway/session/last_error_text.h"
#include "gateway/session/number_runs.h"
#include "gateway/session/pending_requests.h"
#include "gateway/session/resend_cache.h"
#include "gateway/session/session_reporter.h"
#include "gateway/session/session_settings.h"
#include "gateway/session/session_sink.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/mct.h"
#include "interfaces/mct_service.h"
#include "platform/eventlog/report_throttle.h"
#include "platform/sync/bounded_mutex.h"
#include "platform/text/format.h"
#include "quillion/store/data_log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mvr4::server {

// Runs of lost frames asked for one by one at a login; the rest go in the last request.
inline constexpr std::size_t kMissingRunsAsked = 16;

// Of each kind of report the exchange's messages cause, this many go out in a window.
inline constexpr std::size_t kFloodReportBurst = 10;
inline constexpr std::chrono::seconds kFloodReportWindow{10};

// Creates a transport component of a class; the gateway's is CoCreateInstance.
using TransportFactory = std::function<HRESULT(const CLSID&, IMCT**)>;
TransportFactory CreateTransportByClass();

struct SessionServices {
    std::shared_ptr<ISessionReporter> reporter;
    // Ends the gateway service: recovery from a broken sequence is manual.
    std::function<void()> stop_service;
    TransportFactory create_transport = CreateTransportByClass();
    // Bytes of sent frames kept in memory for resends; older ones are read back from the
    // data log.
    std::size_t resend_memory_bound = ResendCache::kDefaultMemoryBound;
};

// Keeps an order in the data log before it goes out: given the stamped text, its number
// and its transmission time, returns the offset of its record (ResendCache::kNoRecord
// when it could not be stored).
using KeepOrder = std::function<std::uint32_t(std::u16string_view stamped, std::uint32_t sequence,
                                              std::uint64_t transmission_time)>;

class CTCI_Protocol final : public IMCTService {
public:
    // How long a caller waits for the protocol mutex before giving up; longer than any
    // bounded transport call it may be queued behind.
    static constexpr std::chrono::seconds kProtocolLockBound{180};
    // How long destruction waits for sink calls still running on transport threads.
    static constexpr std::chrono::seconds kSinkDrainBound{30};
    // How long Terminate waits for the exchange to answer its logout.
    static constexpr std::chrono::milliseconds kLogoutAnswerBound{2000};

    CTCI_Protocol(std::uint8_t connection_id, const CLSID& transport_class, HKEY root,
                  IHandle& owner, SessionServices services);
    CTCI_Protocol(const CTCI_Protocol&) = delete;
    CTCI_Protocol& operator=(const CTCI_Protocol&) = delete;
    virtual ~CTCI_Protocol();

    // IUnknown. The connection owns this object; a transport is handed a counted sink
    // object of its own (see SessionSink), so these counts are not used.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // IMCTService.
    HRESULT NetControlReply(BYTE cid, BSTR message) override;
    HRESULT NetDataReply(BYTE cid, BSTR message) override;
    HRESULT NetError(BYTE cid, HRESULT hr, BSTR error) override;
    HRESULT NetTrace(BYTE cid, HRESULT hr, BSTR trace) override;
    HRESULT NetConnect(BYTE cid, HRESULT hr) override;
    HRESULT get_property(BYTE cid, BSTR name, BSTR* value) override;
    HRESULT put_property(BYTE cid, BSTR name, BSTR value) override;

    // Reads the settings and replays `log` (null: no replay). S_OK, or the Windows error of
    // a missing section or private key. Resends read older frames back from `log`, which
    // must outlive this object.
    HRESULT Initialize(const DataLog* log);
    HRESULT OpenTransport(std::uint32_t timeout_ms);
    HRESULT Disconnect(bool force);
    HRESULT Terminate();

    // Stamps `text` in place, numbers and frames it, has `keep` store it, and then sends it:
    // every frame the exchange may have is in the data log under its number. A frame that
    // fails to send keeps its number, its record and its place in the resend cache, and
    // `sequence` is set whenever a number was taken; it goes out when the exchange asks for
    // it, so the send succeeds (with a warning), unless the transport refused the frame
    // itself (KOV_E_BAD_ARGUMENT, returned). E_INVALIDARG for a text shorter than 22
    // characters or too long for the length field (nothing stamped); KOV_E_CONNECTION while
    // the session is not usable or has no transport.
    HRESULT SendCTCIMessage(std::uint8_t user_id, std::u16string& text, std::uint64_t creation_time,
                            std::uint32_t& sequence, std::uint64_t& transmission_time,
                            const KeepOrder& keep = {});

    HRESULT SendCTRL_LOGIN(std::u16string_view password);
    HRESULT SendCTRL_LOGOUT();
    HRESULT SendCTRL_LASTRECVD(std::uint32_t last_received);
    HRESULT SendCTRL_RETRANSMIT(std::uint32_t from, std::uint32_t to);
    HRESULT SendDATA_LOSTMSGS(std::uint32_t from);
    HRESULT SendDATA_BADMSG(std::uint32_t sequence);

    // The frame of a payload; nullopt (reported) when it does not fit the length field.
    std::optional<std::u16string> ComposeDataMessage(std::u16string_view payload,
                                                     std::uint32_t sequence, char16_t flag);

    std::uint8_t ConnectionId() const { return cid_; }
    // The server id character stamped into orders ('0'-'9'); set by Initialize.
    char16_t ServerId() const { return settings_.server_id; }
    bool IsSessionUsable() const;
    bool Connected() const { return connected_; }
    bool LoggedIn() const { return logged_in_; }
    bool Synchronised() const { return synchronised_; }
    bool FirstLink() const { return first_link_; }
    bool SecondLink() const { return second_link_; }
    bool Terminating() const { return terminating_; }
    std::u16string LastError() const { return last_error_.Get(); }

    std::uint32_t NextOutgoingData() const { return next_out_data_; }
    std::uint32_t ExpectedIncomingData() const { return expected_in_data_; }
    std::uint32_t ExpectedIncomingControl() const { return expected_in_control_; }
    std::uint32_t LastOutgoingControl() const { return last_out_control_; }
    // Logins the exchange accepted (510) since this object was made.
    std::uint32_t LoginsAccepted() const { return logins_accepted_; }
    std::uint32_t CacheSize() const { return cache_.Size(); }
    // The frame kept for a number, read back from the data log when it left memory; empty
    // when there is none.
    std::u16string CachedFrame(std::uint32_t sequence) const;
    const ResendCache& Cache() const { return cache_; }

private:
    using ProtocolLock = std::unique_lock<mvr::sync::BoundedMutex>;

    // Runs `body`, turning an exception into KOV_E_EXCEPTION reported as "<where>(CID=..,
    // [Exception error])".
    template <class Body> HRESULT Guarded(std::u16string_view where, Body&& body) noexcept;
    ProtocolLock LockProtocol(std::u16string_view where);
    // Takes the protocol lock for `where` into `lock` and checks that there is a transport
    // to use: S_OK with the lock held, or why not (a missing transport is reported).
    HRESULT LockTransport(std::u16string_view where, ProtocolLock& lock);
    // Reports that `where` found no transport to use.
    HRESULT NoTransport(std::u16string_view where) const;

    // Reports that the exchange's messages cause, each kind held to a rate: a flood of one
    // kind must not flood the event log and the administrators.
    enum class Flooded : std::size_t {
        control_sequence,
        foreign_connection,
        foreign_firm,
        code_508,
        code_509,
        code_511,
        code_530,
        code_540,
        code_550,
        code_570,
        data_gap,
        data_old,
        data_refused,
        resend_gap,
        joined,
        kept_unsent,
        count
    };
    void FloodError(Flooded kind, HRESULT code, std::u16string text);
    void FloodWarning(Flooded kind, HRESULT code, std::u16string text);
    bool LetThrough(Flooded kind, std::u16string& text);

    // Posts, or joins to what waits, the worker's answers to the exchange's requests.
    void RequestSync(std::optional<std::uint32_t> resend_from, bool answer);
    void RequestRetransmit(std::uint32_t from, std::uint32_t to);
    void RequestFrame(std::uint32_t sequence);
    HRESULT RunSync();
    HRESULT RunRetransmit();
    HRESULT RunFrames();
    // Asks the exchange, once a login, for the frames of the day that the log lost.
    HRESULT AskForMissing();

    // The frame of entry `held` for number n: in memory, or read back from the data log
    // with `flag`; nullopt when neither has it.
    std::optional<std::u16string> FrameOf(std::uint32_t n, const ResendCache::Held& held,
                                          char16_t flag) const;
    // The report of `where` that frame `sequence` was sent but its record is gone.
    std::u16string LostFrameText(std::u16string_view where, std::uint32_t sequence) const;
    // Sends frames from `from` to the end of the cache; the protocol mutex is held.
    HRESULT ResendFromLocked(std::uint32_t from);
    // A resend found frames it cannot send; true when the exchange had asked for one of them
    // before (it insists), and the session is then stopped.
    bool InsistsOnLostFrames(NumberRun run);
    HRESULT SendFrameLocked(std::uint32_t sequence);

    void CheckControlSequence(std::uint32_t received);
    HRESULT ProcessCTRL_LASTRECVD(std::u16string_view data);
    HRESULT ProcessCTRL_RETRANSMIT(std::u16string_view data);
    HRESULT ProcessCTRL_INVALIDDATA(std::u16string_view data);
    HRESULT ProcessCTRL_RXMCTRANGERR(std::u16string_view data);
    HRESULT ProcessCTRL_INVALID_SEQ_NUM(std::u16string_view data);
    void ActOnControlCode(int code, std::u16string_view data);

    // Sends one control text composed by `compose` under the protocol mutex, with the next
    // control number; `sent` gets the text (empty when nothing went out) and `previous` the
    // number handed to HandleCTRL. Without a transport: a failure, or S_OK when
    // `none_needed`.
    template <class Compose>
    HRESULT SendControl(std::u16string_view where, Compose&& compose, std::u16string& sent,
                        std::uint32_t& previous, bool none_needed = false);
    std::uint32_t TakeControlSequence(std::uint32_t& previous);
    void RaiseNextOutgoing(std::uint32_t at_least);
    void Post(Task task);

    void Error(HRESULT code, std::u16string_view text) const;
    void Warning(HRESULT code, std::u16string_view text) const;
    void Trace(std::u16string_view text) const;

    const std::uint8_t cid_;
    const CLSID transport_class_;
    const HKEY root_;
    IHandle& owner_;
    SessionServices services_;
    mvr::registry::UniqueKey section_;
    mvr::ComPtr<IMCT> transport_; // guarded by protocol_mutex_

    SessionSettings settings_;
    std::atomic<bool> store_control_messages_{false};

    std::atomic<std::uint32_t> expected_in_control_{1};
    std::atomic<std::uint32_t> last_out_control_{0};
    std::atomic<std::uint32_t> next_out_data_{1};
    std::atomic<std::uint32_t> expected_in_data_{1};
    std::atomic<std::uint32_t> logins_accepted_{0};

    LastErrorText last_error_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> terminating_{false};
    std::atomic<bool> logged_in_{false};
    std::atomic<bool> first_link_{true};
    std::atomic<bool> second_link_{true};
    std::atomic<bool> synchronised_{false};

    mvr::sync::BoundedMutex protocol_mutex_;
    ResendCache cache_;
    const DataLog* log_ = nullptr; // set by Initialize, before any transport exists

    // Frames of the exchange's below the highest received that the log lost, until they
    // come again; and whether they were asked for since the last login.
    NumberRuns missing_received_;
    std::atomic<bool> missing_asked_{false};
    // Frames of ours that a resend found it could not send.
    NumberRuns unsendable_;
    std::atomic<bool> stopped_for_lost_frames_{false};

    PendingSync pending_sync_;
    PendingRetransmit pending_retransmit_;
    PendingFrames pending_frames_;
    mvr::eventlog::ReportThrottle flood_reports_{kFloodReportBurst, kFloodReportWindow};

    // The exchange's answer to the logout Terminate sent has been handled (and stored).
    std::mutex logout_mutex_;
    std::condition_variable logout_answered_;
    bool logout_answer_seen_ = false;

    std::shared_ptr<MctSinkGate> gate_;
    mvr::ComPtr<SessionSink> sink_;
};

} // namespace mvr4::server

namespace mvr4::server {

template <class Body>
HRESULT CTCI_Protocol::Guarded(std::u16string_view where, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        try {
            Error(KOV_E_EXCEPTION,
                  mvr::text::FormatW(u"%s(CID=%d, [Exception error])", where, int{cid_}));
        } catch (...) {
            // reporting itself failed (out of memory): the code still goes back
        }
        return KOV_E_EXCEPTION;
    }
}

} // namespace mvr4::server
