#pragma once
// ConnectionCore: everything of one exchange connection that its worker thread and its
// session protocol touch: the protocol itself, the limits and counters, the task queue and
// the worker's events. A Connection shares it with its worker, so a worker that outlives
// its Connection (stuck in a transport call past the stop bound) still finds it whole.
//
// Threads: brokers' and administrators' calls (send, connect, disconnect, queries), the
// transport's threads through the protocol (HandleCTRL, HandleDATA, HandleNetError,
// PostTask), and the worker (tasks one at a time in posting order, and the tick).
#include "gateway/session/client_book.h"
#include "gateway/session/connection_clock.h"
#include "gateway/session/connection_limits.h"
#include "gateway/session/ctci_protocol.h"
#include "gateway/session/flow_control.h"
#include "gateway/session/handle.h"
#include "gateway/session/session_reporter.h"
#include "gateway/session/session_settings.h"
#include "interfaces/gateway_errors.h"
#include "platform/eventlog/report_throttle.h"
#include "platform/sync/event.h"
#include "platform/text/format.h"
#include "platform/time/filetime.h"

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mvr4::server {

template <class ClientBook> struct ConnectionServices {
    SessionServices session;
    // The service's client book, asked for once when the connection initialises.
    std::function<std::weak_ptr<ClientBook>()> client_book;
    std::shared_ptr<IConnectionClock> clock; // null: the system's
    // How long Terminate waits for the worker to end.
    std::chrono::milliseconds stop_bound{10000};
};

template <class Message, class Store, class ClientBook, std::uint8_t N, class Protocol>
class ConnectionCore final : public IHandle {
public:
    static constexpr DWORD kTickMs = 1000;
    static constexpr std::uint32_t kNotStored = 0xFFFFFFFF;
    static constexpr std::uint32_t kSentReferenceBit = 0x80000000;
    // A full data log refuses every record until the next start: a few reports a minute
    // say so, each with the count of those held back (which go to the trace log).
    static constexpr std::size_t kUnstoredReportBurst = 3;
    static constexpr std::chrono::minutes kUnstoredReportWindow{1};

    ConnectionCore(std::shared_ptr<Store> store, HKEY root, const CLSID& transport_class,
                   bool tracks_outstandings, ConnectionServices<ClientBook> services);
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;
    ~ConnectionCore() = default;

    // IHandle.
    HRESULT HandleCTRL(std::u16string_view text, std::uint32_t sequence, bool sent,
                       bool store) override;
    HRESULT HandleDATA(std::u16string_view text, std::uint8_t user_id, std::uint32_t sequence,
                       bool sent, std::uint64_t creation_time,
                       std::uint64_t transmission_time) override;
    HRESULT HandleNetError(std::u16string_view text, HRESULT hr) override;
    HRESULT PostTask(Task task) override;

    // Everything of Initialize but starting the worker.
    HRESULT Prepare();
    HRESULT Connect(long timeout_ms);
    HRESULT Disconnect(bool force);
    // Logs out and withdraws the request; the caller then stops the worker.
    HRESULT BeginTerminate();
    void AskWorkerToStop() { kill_.Set(); }
    void CloseSection() { section_.reset(); }
    HRESULT SendCTCIMessage(std::uint8_t user_id, std::u16string& text, std::uint64_t creation_time,
                            std::uint32_t& message_id, std::uint32_t& sequence,
                            std::uint64_t& transmission_time);
    HRESULT MonitorLevel(std::uint32_t level);
    HRESULT IsConnectionOK() const {
        return limits_.active && protocol_.IsSessionUsable() ? S_OK : S_FALSE;
    }
    bool TracksOutstandings() const { return tracks_; }

    // The worker thread's body.
    void AsyncProcess();

    Protocol& SessionProtocol() { return protocol_; }
    const ConnectionLimits& Limits() const { return limits_; }
    std::uint32_t Outstanding() const { return outstanding_.Count(); }
    std::uint32_t Rejects() const { return rejects_.Count(); }
    bool Recovering() const { return recovering_; }
    bool ConnectRequested() const { return connect_requested_; }
    std::uint32_t ConnectTimeout() const { return connect_timeout_; }
    std::uint32_t MonitorLevelValue() const { return monitor_level_; }
    std::chrono::milliseconds StopBound() const { return stop_bound_; }

    void Error(HRESULT code, std::u16string_view text) const { reporter_->Error(code, text); }
    void Warning(HRESULT code, std::u16string_view text) const { reporter_->Warning(code, text); }
    void Trace(std::u16string_view text) const { reporter_->Trace(text); }

private:
    // Worker.
    void RunOneTask();
    void Tick() noexcept;
    void WatchOutstanding(std::uint32_t now) noexcept;
    void ReconnectFromTick(std::uint32_t now);
    HRESULT ReconnectTask();
    HRESULT OpenAttempt(std::uint32_t now);
    void SendStatus();

    // Flow control.
    HRESULT Refuse(HRESULT code, std::u16string_view reason) const;
    HRESULT RefuseAfterTimeout(HRESULT code, std::u16string_view reason) const;
    bool TakeOutstanding(std::int32_t kind);
    void ReleaseOutstanding(std::int32_t kind);
    void AccountReceived(std::u16string_view text);
    using LinkWake = typename Store::LinkWake;
    // Stores the record; with LinkWake::later the caller wakes the standby link when the
    // message has gone on (WakeLinkOnExit), so that no thread it wakes stands in the way.
    std::uint32_t StoreRecord(const Message& record, LinkWake wake = LinkWake::now);
    struct WakeLinkOnExit {
        const std::shared_ptr<Store>& store;
        ~WakeLinkOnExit() {
            if (store) {
                store->WakeLink();
            }
        }
    };

    const bool tracks_;
    const std::u16string connected_text_;
    const std::u16string disconnected_text_;
    const std::shared_ptr<ISessionReporter> reporter_;
    const std::shared_ptr<IConnectionClock> clock_;
    const std::chrono::milliseconds stop_bound_;
    const std::function<std::weak_ptr<ClientBook>()> find_client_book_;
    const HKEY root_;
    const std::shared_ptr<Store> store_;

    std::atomic<std::uint32_t> monitor_level_{1};
    ConnectionLimits limits_; // written by Prepare before the worker starts
    mvr::registry::UniqueKey section_;
    std::weak_ptr<ClientBook> client_book_;

    std::atomic<bool> recovering_{false};
    std::atomic<std::uint32_t> recovery_start_{0};
    std::mutex connect_mutex_; // Connect's test and set of the request
    std::atomic<bool> connect_requested_{false};
    std::atomic<bool> first_attempt_pending_{false};
    std::atomic<std::uint32_t> last_attempt_{0};
    std::atomic<bool> attempt_failed_{false};
    // The protocol's count of accepted logins when the last attempt began.
    std::atomic<std::uint32_t> logins_at_attempt_{0};
    std::atomic<std::uint32_t> connect_timeout_{kDefaultConnectTimeout};

    OutstandingOrders outstanding_;
    RejectCount rejects_;
    RateValve rate_valve_;
    mvr::eventlog::ReportThrottle unstored_reports_{kUnstoredReportBurst, kUnstoredReportWindow};

    tbb::concurrent_queue<Task> tasks_;
    mvr::sync::Event kill_{mvr::sync::ResetMode::manual};
    mvr::sync::Event task_event_{mvr::sync::ResetMode::automatic};

    // Last, so it goes first: its destructor waits for transport calls into this object.
    Protocol protocol_;
};

} // namespace mvr4::server

#include "gateway/session/connection_core_control.h"
#include "gateway/session/connection_core_handle.h"
#include "gateway/session/connection_core_send.h"
#include "gateway/session/connection_core_worker.h"
