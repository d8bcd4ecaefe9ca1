/*
 * Exposes one exchange link to the gateway through COM-style methods: OpenConnection creates a
 * Link and runs it on its own thread, the send methods hand texts to the current Link, and
 * CloseConnection stops the thread and drops the Link. The current Link sits in link_ under
 * link_mutex_ and is read through CurrentLink as a shared copy, so a caller keeps its Link alive
 * while it is replaced. OpenConnection and CloseConnection are serialized by open_close_lock_, and
 * timeout_ms_ keeps the time-out for later calls.
 */
#include "transports/tcp/mct_tcp.h"

#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "interfaces/mct_text.h"
#include "platform/debug/output.h"
#include "transports/tcp/connect_pause.h"
#include "transports/tcp/link.h"
#include "transports/tcp/login_mask.h"

#include <system_error>

namespace mvr4::server::rare {

CMCT::CMCT() = default;

// A destructor must not throw, so any exception while stopping the thread is swallowed.
CMCT::~CMCT() {
    try {
        StopThread(UsableTimeout(static_cast<std::uint64_t>(timeout_ms_.load())));
    } catch (...) {
    }
}

std::shared_ptr<Link> CMCT::CurrentLink() const {
    std::lock_guard lock(link_mutex_);
    return link_;
}

void CMCT::TraceText(const std::u16string& text) const {
    if (const auto link = CurrentLink())
        link->TraceText(text);
    else
        mvr::debug::Output(text);
}

// Stops the thread within bound_ms. It is joined only when it is not the caller and reports done
// in time; otherwise the sink is dropped and the thread detached, still holding the Link its
// lambda captured, so it can finish on its own without a sink.
void CMCT::StopThread(DWORD bound_ms) {
    const auto link = CurrentLink();
    if (!thread_.joinable())
        return;
    if (!link) {
        thread_.detach(); // its line was already told to stop
        return;
    }
    link->RequestStop();
    // A sink that closes or releases us from inside one of our calls runs on the socket
    // thread itself: it cannot wait for its own end.
    const bool own_thread = thread_.get_id() == std::this_thread::get_id();
    if (!own_thread && link->WaitDone(bound_ms)) {
        thread_.join();
        return;
    }
    if (!own_thread)
        Trace(u"MCT::FinalRelease(CID=%d, [Problem trying to terminate thread, Error: 0x%lx])",
              cid_.load(), static_cast<unsigned long>(KOV_E_WAIT_FAILED));
    link->DropSink();
    thread_.detach();
}

HRESULT CMCT::get_Timeout(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = timeout_ms_.load();
    return S_OK;
}

HRESULT CMCT::put_Timeout(LONG newVal) {
    // Values of 100 ms or less are refused; a running Link takes the new value at once.
    if (newVal <= 100)
        return E_INVALIDARG;
    timeout_ms_.store(newVal);
    if (const auto link = CurrentLink())
        link->SetTimeout(UsableTimeout(static_cast<std::uint64_t>(newVal)));
    return S_OK;
}

HRESULT CMCT::OpenConnection(LONG cid, IUnknown* pINetNotify, ULONG uldTimeout) {
    try {
        Trace(u"MCT::OpenConnection(cid=%d)", static_cast<int>(cid));
        // Stored before the lock and cast to BYTE, so a cid of 300 is kept as 44.
        cid_.store(static_cast<BYTE>(cid));
        std::lock_guard lock(open_close_lock_);
        // A link already in READY_STATE is kept, and pINetNotify is then not used.
        if (const auto link = CurrentLink(); link && link->State() == READY_STATE)
            return S_OK;
        if (!pINetNotify)
            return E_POINTER;
        mvr::ComPtr<IMCTService> sink;
        if (const HRESULT hr = pINetNotify->QueryInterface(IMCTService::iid, sink.PutVoid());
            FAILED(hr))
            return hr;
        const DWORD timeout = UsableTimeout(uldTimeout);
        timeout_ms_.store(static_cast<LONG>(timeout));
        // Ten time-outs, computed wide so that a large time-out cannot wrap to a short wait.
        StopThread(UsableTimeout(std::uint64_t{10} * timeout));

        // The new Link is published before its thread starts, so sends made at once find it; if
        // the thread cannot start, it is withdrawn again.
        auto link = std::make_shared<Link>(static_cast<BYTE>(cid), std::move(sink), timeout,
                                           ConnectPauseMs());
        {
            std::lock_guard guard(link_mutex_);
            link_ = link;
        }
        try {
            thread_ = std::thread([link] { link->Run(); });
        } catch (const std::system_error& e) {
            const HRESULT hr = mvr::HresultFromSystemError(e.code().value());
            Trace(u"MCT::OpenConnection(CID=%d, [Cannot create thread. Error: 0x%lx])",
                  static_cast<int>(cid), static_cast<unsigned long>(hr));
            std::lock_guard guard(link_mutex_);
            link_.reset();
            return hr;
        }
        Trace(u"MCT::OpenConnection(End  CID=%d)", static_cast<int>(cid));
        return S_OK;
    } catch (...) {
        return KOV_E_EXCEPTION;
    }
}

// Marks the link CLOSING_STATE, which makes a later Connect return at once, then stops the thread
// within kCloseWaitMs and drops the sink. link_ is cleared even after an exception, so the next
// OpenConnection starts fresh.
HRESULT CMCT::CloseConnection() {
    HRESULT result = S_OK;
    Trace(u"MCT::CloseConnection(CID=%d)", cid_.load());
    std::lock_guard lock(open_close_lock_);
    try {
        if (const auto link = CurrentLink()) {
            link->ReportUnfinished();
            link->SetState(CLOSING_STATE);
            StopThread(kCloseWaitMs);
            link->DropSink();
        }
    } catch (...) {
        mvr::debug::Output(u"MCT::CloseConnection([Exception Error])");
        result = DISP_E_EXCEPTION;
    }
    {
        std::lock_guard guard(link_mutex_);
        link_.reset();
    }
    mvr::debug::Output(
        mvr::text::FormatW(u"MCT::CloseConnection(CID=%d, [INIT_STATE])", cid_.load()));
    return result;
}

HRESULT CMCT::SendControlMessage(BSTR bsMessage) {
    try {
        const std::string text = mvr::NarrowForLine(mvr::BstrView(bsMessage));
        Trace(u"MCT::SendControlMessage(CID=%d, [Message=%S])", cid_.load(), MaskLogin(text));
        const auto link = CurrentLink();
        if (!link || link->State() == ERROR_STATE) {
            Trace(u"MCT::SendControlMessage(CID=%d, [ERROR_STATE])", cid_.load());
            return MCT_E_NOT_READY;
        }
        // Texts longer than one control frame are refused; shorter ones go to SendControl with the
        // current time-out.
        if (text.size() > kControlFrameSize)
            return KOV_E_BAD_ARGUMENT; // cutting it would change the message
        const HRESULT hr =
            link->SendControl(text, UsableTimeout(static_cast<std::uint64_t>(timeout_ms_.load())));
        Trace(u"MCT::SendControlMessage(End CID=%d)", cid_.load());
        return hr;
    } catch (...) {
        Trace(u"MCT::SendControlMessage(CID=%d, [Exception error<2>])", cid_.load());
        return KOV_E_EXCEPTION;
    }
}

HRESULT CMCT::SendDataMessage(BSTR bsMessage) {
    try {
        const std::string text = mvr::NarrowForLine(mvr::BstrView(bsMessage));
        // Data texts are traced unmasked, unlike control texts.
        Trace(u"MCT::SendDataMessage(CID=%d, [Message=%S])", cid_.load(), text);
        const auto link = CurrentLink();
        if (!link || link->State() == ERROR_STATE) {
            Trace(u"MCT::SendDataMessage(CID=%d, [ERROR_STATE])", cid_.load());
            return MCT_E_NOT_READY;
        }
        if (text.size() > kMaxDataText)
            return KOV_E_BAD_ARGUMENT; // cutting it would change the order
        const HRESULT hr = link->SendData(text);
        Trace(u"MCT::SendDataMessage(End CID=%d)", cid_.load());
        return hr;
    } catch (...) {
        Trace(u"MCT::SendDataMessage(CID=%d, [Exception error<2>])", cid_.load());
        return KOV_E_EXCEPTION;
    }
}

} // namespace mvr4::server::rare
