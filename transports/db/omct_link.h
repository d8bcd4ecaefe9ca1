#pragma once
// One open line of COMCT: the sink, the two database connections, the outgoing queue and
// the PUT and GET threads. Threads share the link, so a thread that overruns its stop
// bound keeps what it uses alive and is left to end by itself; every sink call and state
// change passes the link's gate, which Stop closes, so no thread reaches the sink once
// Stop has returned.
#include "db/client.h"
#include "interfaces/mct_service.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/sink_gate.h"
#include "platform/text/format.h"
#include "transports/db/procedure_names.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvr4::server::orcl {

// What the object and its lines share.
struct OmctShared {
    std::atomic<LONG> timeout_ms{5000};
    std::atomic<std::int32_t> state{1}; // INIT_STATE
};

class OmctLink : public std::enable_shared_from_this<OmctLink> {
public:
    // How long a failed or empty poll waits before the next.
    static constexpr DWORD kPollPauseMs = 1000;

    OmctLink(BYTE cid, mvr::ComPtr<IMCTService> sink, std::shared_ptr<OmctShared> shared,
             std::unique_ptr<mvr::db::Client> put, std::unique_ptr<mvr::db::Client> get,
             Statements statements, std::string heartbeat);
    ~OmctLink();
    OmctLink(const OmctLink&) = delete;
    OmctLink& operator=(const OmctLink&) = delete;

    // Starts the PUT thread, then the GET thread; S_OK or the converted system error.
    HRESULT Start();
    // Appends a row and wakes the PUT thread.
    void Queue(std::string row, const char16_t* method);
    // Stops both threads within `bound_ms` each (a call in progress is interrupted), then
    // closes the gate.
    void Stop(DWORD bound_ms);

    // Sink calls through the gate; a closed gate gives KOV_E_ILLEGAL_STATE (traces go to
    // the component's report instead).
    void TraceText(const std::u16string& text);
    template <class... Args>
    void Trace(mvr::text::WFormatString<Args...> fmt, const Args&... args) {
        TraceText(mvr::text::FormatW(fmt, args...));
    }
    HRESULT NetConnect(HRESULT hr);
    void NetError(HRESULT hr, std::u16string_view text);
    void NetTrace(HRESULT hr, std::u16string_view text);
    // Why the line failed or what it refused, as a failing trace (which the gateway's
    // event log shows) while the throttle lets `cause` through, else as a trace line.
    void ReportCause(HRESULT hr, std::string_view cause, std::u16string_view text);
    // The throttle's key of a cause on connection `cid`.
    static std::string CauseKey(int cid, std::string_view cause);

private:
    using Gate = mvr::sync::SinkGate<IMCTService>;

    void PutThread();
    void GetThread();
    void PutLoop();
    void GetLoop();
    std::vector<std::string> TakeBatch();
    // Both leave the database's message in `why` when a call fails.
    HRESULT PutMessages(const std::vector<std::string>& rows, std::string& why);
    HRESULT GetMessages(std::vector<std::string>& rows, std::string& why);
    void Deliver(const std::vector<std::string>& rows);
    void SetErrorState();

    const BYTE cid_;
    mvr::ComPtr<IMCTService> sink_;
    Gate gate_;
    std::shared_ptr<OmctShared> shared_;
    std::unique_ptr<mvr::db::Client> put_client_;
    std::unique_ptr<mvr::db::Client> get_client_;
    const Statements statements_;
    const std::string heartbeat_;

    std::mutex queue_mutex_;
    std::deque<std::string> queue_;
    mvr::sync::Semaphore send_semaphore_{0, 1024};
    mvr::sync::Event put_stop_{mvr::sync::ResetMode::manual};
    mvr::sync::Event get_stop_{mvr::sync::ResetMode::manual};
    mvr::sync::Event put_done_{mvr::sync::ResetMode::manual};
    mvr::sync::Event get_done_{mvr::sync::ResetMode::manual};
    std::thread put_thread_;
    std::thread get_thread_;
};

} // namespace mvr4::server::orcl
