/*
 * Runs one open line on two threads. Start launches a PUT thread, which waits for the stop event,
 * the send semaphore or the time-out and writes the queued rows in batches through the put
 * procedure, and a GET thread, which polls the get procedure, sets aside refused rows and hands
 * the rest to the sink. Every sink call and state change enters gate_, so once Stop has closed it
 * nothing more reaches the sink. Each thread captures a shared_ptr to the link, so a detached
 * thread keeps its clients, events and queue alive until it ends. Failures reach the sink twice:
 * as a throttled ReportCause line keyed by cause, and as a NetError.
 */
#include "transports/db/omct_link.h"

#include "gateway/module/line_causes.h"
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "interfaces/mct_state.h"
#include "transports/db/line_rows.h"
#include "transports/db/oracle_module.h"
#include "transports/db/poll_rows.h"

#include <system_error>

namespace mvr4::server::orcl {

using mvr::db::DbError;

OmctLink::OmctLink(BYTE cid, mvr::ComPtr<IMCTService> sink, std::shared_ptr<OmctShared> shared,
                   std::unique_ptr<mvr::db::Client> put, std::unique_ptr<mvr::db::Client> get,
                   Statements statements, std::string heartbeat)
    : cid_(cid), sink_(std::move(sink)), gate_(sink_.Get()), shared_(std::move(shared)),
      put_client_(std::move(put)), get_client_(std::move(get)), statements_(std::move(statements)),
      heartbeat_(std::move(heartbeat)) {}

// A joinable std::thread at destruction calls std::terminate, so any thread still attached is
// detached here.
OmctLink::~OmctLink() {
    // Only a link whose threads have ended (or never ran) is destroyed: each thread holds it.
    if (put_thread_.joinable())
        put_thread_.detach();
    if (get_thread_.joinable())
        get_thread_.detach();
}

// With the gate closed or never entered, the line goes to the module's report instead of being
// lost.
void OmctLink::TraceText(const std::u16string& text) {
    if (const auto pass = gate_.Enter()) {
        pass->NetTrace(cid_, S_OK, mvr::Bstr(std::u16string_view(text)).Get());
        return;
    }
    ModuleTrace(text);
}

HRESULT OmctLink::NetConnect(HRESULT hr) {
    if (const auto pass = gate_.Enter())
        return pass->NetConnect(cid_, hr);
    return KOV_E_ILLEGAL_STATE;
}

void OmctLink::NetError(HRESULT hr, std::u16string_view text) {
    if (const auto pass = gate_.Enter())
        pass->NetError(cid_, hr, mvr::Bstr(text).Get());
}

void OmctLink::NetTrace(HRESULT hr, std::u16string_view text) {
    if (const auto pass = gate_.Enter())
        pass->NetTrace(cid_, hr, mvr::Bstr(text).Get());
}

// For connection 2 and cause "put" the key is "OMCT 2 put", so each connection and cause is
// throttled on its own.
std::string OmctLink::CauseKey(int cid, std::string_view cause) {
    return "OMCT " + std::to_string(cid) + " " + std::string(cause);
}

// A refused cause is still traced, but with S_OK, so it does not show as a failure.
void OmctLink::ReportCause(HRESULT hr, std::string_view cause, std::u16string_view text) {
    std::u16string line(text);
    const HRESULT shown = AdmitLineCause(CauseKey(cid_, cause), line) ? hr : S_OK;
    NetTrace(shown, line);
}

// The state is changed only while the gate is open, so a thread that outlives Stop cannot mark a
// closed line as failed.
void OmctLink::SetErrorState() {
    if (const auto pass = gate_.Enter())
        shared_->state = ERROR_STATE;
}

HRESULT OmctLink::Start() {
    // Each lambda holds its own copy of self; this is what lets Stop detach an overrunning thread
    // safely.
    auto self = shared_from_this();
    try {
        put_thread_ = std::thread([self] { self->PutThread(); });
        get_thread_ = std::thread([self] { self->GetThread(); });
    } catch (const std::system_error& e) {
        const HRESULT hr = mvr::HresultFromSystemError(e.code().value());
        Trace(u"OMCT::OpenConnection(CID=%d, [Cannot create first thread. Error: 0x%x])", int{cid_},
              static_cast<unsigned>(hr));
        // If the GET thread cannot be created, the PUT thread is already running; Stop ends it and
        // closes the gate before the error is returned.
        Stop(static_cast<DWORD>(shared_->timeout_ms.load()));
        return hr;
    }
    return S_OK;
}

void OmctLink::Queue(std::string row, const char16_t* method) {
    {
        std::lock_guard lock(queue_mutex_);
        // The row is in the queue before the semaphore is released, so the woken PUT thread always
        // finds it.
        queue_.push_back(std::move(row));
    }
    // A full semaphore only delays the row to the next wake or time-out: it is queued.
    if (const DWORD error = send_semaphore_.Release(); error != ERROR_SUCCESS)
        Trace(u"OMCT::%s(CID=%d, [ReleaseSemaphore error: 0x%x])", method, int{cid_},
              static_cast<unsigned>(mvr::HresultFromSystemError(static_cast<long>(error))));
}

void OmctLink::Stop(DWORD bound_ms) {
    // The stop events are set before the interrupts, so a thread whose call fails because of them
    // sees the stop and leaves without reporting the failure.
    put_stop_.Set();
    get_stop_.Set();
    // A call in progress ends at once instead of at its own time-out.
    put_client_->Interrupt();
    get_client_->Interrupt();
    const auto stop = [&](std::thread& thread, mvr::sync::Event& done) {
        if (!thread.joinable())
            return;
        // A thread cannot join itself, so a Stop reached from one of the link's own threads
        // detaches it; so does a thread that overruns bound_ms.
        if (thread.get_id() != std::this_thread::get_id() && done.Wait(bound_ms) == WAIT_OBJECT_0)
            thread.join();
        else
            thread.detach(); // left to end by itself; it keeps the link alive
    };
    stop(put_thread_, put_done_);
    stop(get_thread_, get_done_);
    // The gate is closed only after both threads were given their bound, and its close waits for a
    // sink call already in progress.
    if (!gate_.Close(std::chrono::milliseconds(bound_ms)))
        OracleModule().Warning(
            S_FALSE, u"OMCT::CloseConnection(CID=%d, [A sink call did not return in time])",
            int{cid_});
}

// --- PUT thread ---------------------------------------------------------------------

void OmctLink::PutThread() {
    try {
        PutLoop();
    } catch (...) {
        OracleModule().Error(DISP_E_EXCEPTION, u"OMCT::OraProcess1(Exception error)");
        ModuleTrace(u"OMCT::OraProcess1(Thread exits...)");
    }
    // The done event is set even after an exception, so Stop does not wait out its whole bound for
    // a thread that has already failed.
    put_done_.Set();
}

std::vector<std::string> OmctLink::TakeBatch() {
    std::vector<std::string> rows;
    std::lock_guard lock(queue_mutex_);
    // At most kBatchRows rows go into one call; the rest stay queued for the next wake.
    while (!queue_.empty() && rows.size() < kBatchRows) {
        rows.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    return rows;
}

void OmctLink::PutLoop() {
    Trace(u"OMCT::OraProcess1(CID=%d, [Start...])", int{cid_});
    // The stop event is first, so WAIT_OBJECT_0 means stop; a semaphore wake or a time-out both go
    // on to take a batch.
    mvr::sync::Waitable* const objects[] = {&put_stop_, &send_semaphore_};
    for (;;) {
        DWORD error = 0;
        const DWORD woke = mvr::sync::WaitForMultiple(
            objects, static_cast<DWORD>(shared_->timeout_ms.load()), &error);
        if (woke == WAIT_OBJECT_0) {
            Trace(u"OMCT::OraProcess1(CID=%d, [Force to die!!])", int{cid_});
            return;
        }
        if (woke == WAIT_FAILED) {
            // A failed wait after stop is expected and left untraced.
            if (!put_stop_.IsSet())
                Trace(u"COMCT::OraProcess1(CID=%d, [WAIT_FAILED])", int{cid_});
            return;
        }
        std::vector<std::string> rows;
        try {
            rows = TakeBatch();
            for (std::size_t i = 0; i < rows.size(); ++i)
                Trace(u"OMCT::OraProcess1(CID=%d, [OraPutCTCIMessages new MO Message...])",
                      int{cid_});
        } catch (...) {
            if (put_stop_.IsSet())
                return;
            NetError(DISP_E_EXCEPTION, u"OMCT::OraProcess1([Exception error <m_tdata>])");
            continue;
        }
        // Reached on a time-out with nothing queued; an empty Heartbeat setting means an idle line
        // sends nothing.
        if (rows.empty() && !heartbeat_.empty())
            rows.push_back(heartbeat_); // no prefix, no mapping
        if (rows.empty())
            continue;
        HRESULT hr = S_OK;
        std::string why;
        try {
            hr = PutMessages(rows, why);
        } catch (...) {
            hr = DISP_E_EXCEPTION;
            why = "unexpected exception";
        }
        if (FAILED(hr)) {
            // A failure once stop is set is taken as the interrupted call and is not reported.
            if (put_stop_.IsSet())
                return;
            ReportCause(hr, "put",
                        mvr::text::FormatW(u"OMCT::OraPutMessages(CID=%d, [DB Error <%S>])",
                                           int{cid_}, why));
            // The rows of a failed batch are not sent again.
            NetError(hr, u"OMCT::OraProcess1([OraPutCTCIMessages() error <m_tdata>])");
        }
    }
}

// The connection number and every row of the batch go as two parameters of one call in one
// transaction, which is rolled back on any failure; a database error gives DISP_E_EXCEPTION,
// anything else KOV_E_EXCEPTION. An exception from Rollback itself reaches PutLoop's handler.
HRESULT OmctLink::PutMessages(const std::vector<std::string>& rows, std::string& why) {
    Trace(u"OMCT::OraPutMessages(CID=%d, [m_size=%d])", int{cid_}, static_cast<int>(rows.size()));
    HRESULT hr = S_OK;
    try {
        const mvr::db::Param params[] = {std::int32_t{cid_}, mvr::db::ByteaArray{rows}};
        put_client_->Begin();
        put_client_->Execute(statements_.put, params);
        put_client_->Commit();
        Trace(u"OMCT::OraPutMessages(CID=%d, [==> Returns]", int{cid_});
    } catch (const DbError& e) {
        put_client_->Rollback();
        why = e.what();
        Trace(u"OMCT::OraPutMessages(CID=%d, [DB Error <%S>])", int{cid_}, why);
        hr = DISP_E_EXCEPTION;
    } catch (...) {
        put_client_->Rollback();
        why = "unexpected exception";
        hr = KOV_E_EXCEPTION;
    }
    Trace(u"OMCT::OraPutMessages(CID=%d, [End])", int{cid_});
    return hr;
}

// --- GET thread ---------------------------------------------------------------------

void OmctLink::GetThread() {
    try {
        GetLoop();
    } catch (...) {
        OracleModule().Error(DISP_E_EXCEPTION, u"OMCT::OraProcess2(Exception error)");
        ModuleTrace(u"OMCT::OraProcess2(Thread exits ...)");
    }
    get_done_.Set();
}

// A poll that returns rows is followed at once by the next; only a failed or empty poll pauses,
// and that pause waits on get_stop_, so Stop cuts it short.
void OmctLink::GetLoop() {
    Trace(u"OMCT::OraProcess2(CID=%d, [Start...])", int{cid_});
    for (;;) {
        if (get_stop_.IsSet()) {
            Trace(u"OMCT::OraProcess2(CID=%d, [Force to die!!])", int{cid_});
            return;
        }
        Trace(u"OMCT::OraProcess2(CID=%d, [Looking for new MO messages using Array Get...])",
              int{cid_});
        std::vector<std::string> rows;
        HRESULT hr = S_OK;
        std::string why;
        try {
            hr = GetMessages(rows, why);
        } catch (...) {
            hr = KOV_E_EXCEPTION;
            why = "unexpected exception";
        }
        Trace(u"OMCT::OraProcess2(CID=%d, [Returning from <Looking for new MO messages using "
              u"Array Get...>])",
              int{cid_});
        if (FAILED(hr)) {
            if (get_stop_.IsSet())
                return;
            ReportCause(hr, "get",
                        mvr::text::FormatW(u"OMCT::OraGetMessages(CID=%d, [DB Error <%S>])",
                                           int{cid_}, why));
            NetError(hr, u"OMCT::OraBProcess2([OraGetMessages error])");
            // The pause keeps a failing database from being polled in a tight loop.
            get_stop_.Wait(kPollPauseMs);
            continue;
        }
        if (rows.empty()) {
            get_stop_.Wait(kPollPauseMs);
            continue;
        }
        Trace(u"OMCT::OraProcess2(CID=%d, [Sending MO messages (Array Get...])", int{cid_});
        Deliver(rows);
    }
}

// The procedure returns one value, the first column of the first row, decoded as an array of
// possibly NULL rows; an empty result counts as a poll with no rows. The refused rows are reported
// only after the commit, so a failing report cannot undo it. On any failure rows is emptied, so
// nothing from the failed poll is delivered.
HRESULT OmctLink::GetMessages(std::vector<std::string>& rows, std::string& why) {
    Trace(u"OMCT::OraGetMessages(CID=%d, [Start...])", int{cid_});
    HRESULT hr = S_OK;
    try {
        const mvr::db::Param params[] = {std::int32_t{cid_}};
        get_client_->Begin();
        const auto result = get_client_->Execute(statements_.get, params);
        SortedPoll poll;
        if (!result.empty() && !result.front().empty())
            poll = SortPoll(mvr::db::DecodeByteaArrayWithNulls(result.front().front()));
        // Committed with its refused rows too: rolled back, they would come again at every
        // poll and hold up every row behind them.
        get_client_->Commit();
        if (!poll.refused.empty())
            ReportCause(MCT_E_BAD_LENGTH, "refused", RefusedRowsText(cid_, poll));
        rows = std::move(poll.rows);
        Trace(u"OMCT::OraGetMessages(CID=%d, [==> Returns]", int{cid_});
    } catch (const DbError& e) {
        get_client_->Rollback();
        rows.clear();
        why = e.what();
        Trace(u"OMCT::OraGetMessages(CID=%d, [DB Error <%S>])", int{cid_}, why);
        hr = DISP_E_EXCEPTION;
    } catch (...) {
        get_client_->Rollback();
        rows.clear();
        why = "unexpected exception";
        hr = KOV_E_EXCEPTION;
    }
    Trace(u"OMCT::OraGetMessages(CID=%d, [End])", int{cid_});
    return hr;
}

// Rows are delivered in the order the poll returned them, each through its own gate pass. If the
// gate closes between two rows, the rest of the poll is dropped without a trace.
void OmctLink::Deliver(const std::vector<std::string>& rows) {
    for (const auto& row : rows) {
        const RowKind kind = KindOf(row);
        // A row that is neither control nor data is skipped; the rows after it are still
        // delivered.
        if (kind == RowKind::illegal) {
            // A poll can bring hundreds of them: a few a minute reach the event log.
            ReportCause(KOV_E_BAD_ARGUMENT, "illegal",
                        u"Illegal message type from Oracle. Neither 'C' nor 'D' prepended.");
            continue;
        }
        const mvr::Bstr text = DeliveredText(row);
        HRESULT hr = S_OK;
        {
            const auto pass = gate_.Enter();
            if (!pass)
                return;
            hr = kind == RowKind::control ? pass->NetControlReply(cid_, text.Get())
                                          : pass->NetDataReply(cid_, text.Get());
        }
        if (FAILED(hr)) {
            // The remaining rows of the poll are still delivered.
            NetError(hr, kind == RowKind::control ? u"Cannot reply control message"
                                                  : u"Cannot reply data message");
            SetErrorState();
        }
    }
}

} // namespace mvr4::server::orcl
