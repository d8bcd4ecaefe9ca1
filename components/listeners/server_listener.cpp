// InboundLink's interface methods and the sends they make on the caller's thread.
#include "components/listeners/server_listener.h"

#include "components/codec-fix/secret_mask.h"
#include "components/listeners/network_thread.h"
#include "components/listeners/send_framer.h"
#include "components/listeners/socket_options.h"
#include "interfaces/field_id.h"
#include "platform/com/variant.h"

#include <netinet/tcp.h>
#include <optional>

namespace mvr::listeners {

ServerCore::ServerCore() = default;

ServerCore::~ServerCore() = default;

HRESULT ServerCore::Initialize(IConfigAndReport* config, BSTR scheduler, BSTR key, ILRHook* hook,
                               BSTR* comp_id, BSTR* sub_id) {
    reports_.Trace(u"Initialize", u"Start ...");
    if (conn_state_ > LISTENING_LISTENER_STATE)
        return Terminate();
    if (!comp_id || !sub_id || !hook)
        return E_INVALIDARG;
    // A second Initialize replaces the first one's thread rather than running beside it; a
    // thread let go still uses everything here, and nothing is replaced under it.
    if (const HRESULT hr = StopThread(); FAILED(hr))
        return hr;
    if (const HRESULT hr =
            AttachAndRead(ListenerKind::inbound, config, scheduler, key, reports_, settings_);
        FAILED(hr))
        return hr;
    timeout_ms_ = settings_.timeout_ms;
    if (FAILED(settings_.codec.As(any_kind_)))
        any_kind_.Reset();
    hook_ = ComPtr<ILRHook>(hook);
    framer_ = std::make_unique<ReceiveFramer>();
    framer_->Configure(settings_.header_size, settings_.header_included);

    stop_ = false;
    if (!thread_.Start([self = shared_from_this()] { self->Run(); })) {
        conn_state_ = ERROR_LISTENER_STATE;
        state_id_ = 5;
        hook_->FatalError(E_OUTOFMEMORY, Bstr(u"InboundLink::Initialize(_beginthreadex())").Get());
        return E_OUTOFMEMORY;
    }
    *comp_id = Bstr(settings_.comp_id).Detach();
    *sub_id = Bstr(settings_.sub_id).Detach();
    conn_state_ = IDLE_LISTENER_STATE;
    state_id_ = 0;
    reports_.Trace(u"Initialize", u"End ...");
    return S_OK;
}

// Stops the network thread within 2 x Timeout.
HRESULT ServerCore::StopThread() {
    stop_ = true;
    wake_.Set();
    return thread_.Stop(2 * timeout_ms_.load(), reports_);
}

HRESULT ServerCore::Terminate() {
    reports_.Trace(u"Terminate", u"Start ...");
    // A thread let go, now or by an earlier stop, still owns the sockets: it closes them
    // itself as it ends.
    HRESULT hr = StopThread();
    if (SUCCEEDED(hr)) {
        const std::lock_guard lock(command_mutex_);
        hr = TCPDisconnect();
    }
    state_id_ = 0;
    reports_.Trace(u"Terminate", u"End ...");
    return hr;
}

HRESULT ServerCore::PostCommand(CommandKind kind) {
    auto command = std::make_shared<Command>(Command{kind, {}});
    auto result = command->done.get_future();
    {
        const std::lock_guard lock(command_mutex_);
        if (OnNetworkThread() || !thread_.Running())
            return RunCommand(kind);
        // A thread told to stop runs no more commands and closes everything as it ends.
        if (stop_) {
            reports_.Trace(u"NewMessage", u"Listener is in termination phase...");
            return S_OK;
        }
        commands_.push_back(command);
    }
    wake_.Set();
    // The network thread's waits are bounded by Timeout; a sender may hold the socket for
    // as long again.
    if (result.wait_for(std::chrono::milliseconds(3 * timeout_ms_.load() + 1000)) !=
        std::future_status::ready) {
        reports_.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"NewMessage",
                       u"The network thread did not answer in time.");
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    return result.get();
}

HRESULT ServerCore::NewMessage(ISMessage* message) {
    reports_.Trace(u"NewMessage", u"Start ...");
    if (!message)
        return state_id_ == 5 && FAILED(last_error_.load()) ? last_error_.load() : E_INVALIDARG;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    if (const HRESULT hr = message->get_Type(&type); FAILED(hr)) {
        reports_.Error(hr, u"NewMessage", u"ISMessage::get_Type() error.");
        return hr;
    }
    // INIT and TERM stay with their maker; every other message routed here is this
    // listener's to end, whether it goes out or not.
    const bool control = type == INIT_MESSAGE_TYPE || type == TERM_MESSAGE_TYPE;
    HRESULT hr = S_OK;
    if (state_id_ == 5) {
        const HRESULT last = last_error_;
        hr = FAILED(last) ? last : E_FAIL;
    } else if (type == INIT_MESSAGE_TYPE) {
        NoteTraderCompId(message);
        state_id_ = 2;
        hr = PostCommand(last_was_logout_.exchange(false) ? CommandKind::after_logout
                                                          : CommandKind::reset);
    } else if (type == TERM_MESSAGE_TYPE) {
        state_id_ = 0;
        hr = PostCommand(CommandKind::disconnect);
    } else {
        last_was_logout_ = false;
        hr = Deliver(message, type);
    }
    if (!control) {
        const ULONG left = EndMessage(message);
        reports_.TraceF(u"NewMessage", u"Point 8. Reference: %lu",
                        static_cast<unsigned long>(left));
    }
    reports_.Trace(u"NewMessage", u"End ...");
    return hr;
}

HRESULT ServerCore::Deliver(ISMessage* message, MessageType type) {
    if (type == UNKNOWN_MESSAGE_TYPE) {
        reports_.Trace(u"NewMessage", u"UNKNOWN_MESSAGE_TYPE Message ignored.");
        return S_OK;
    }
    const int state = conn_state_;
    if (state == CONNECTED_LISTENER_STATE && type >= APPLICATION_MESSAGE_TYPE)
        return S_FALSE; // no Logon yet
    if (state != ONLINE_LISTENER_STATE && state != CONNECTED_LISTENER_STATE) {
        reports_.TraceF(u"NewMessage", u"state: %d, type: %d, send: %s", state,
                        static_cast<int>(type), u"true");
        ReportRefusal('s', S_OK, u"NewMessage",
                      u"Illegal state. Cannot send message due to incomplete session");
        return E_FAIL;
    }
    const auto start = Clock::now();
    const SendFraming framing{settings_.codec.Get(), SERVER_SIDE, settings_.header_size,
                              settings_.header_included, u"IProtocol::Format() error."};
    std::string bytes;
    if (const HRESULT hr = FrameForSend(framing, message, reports_, bytes); FAILED(hr))
        return hr;
    const auto took = Clock::now() - start;
    long long mean = 0;
    {
        const std::lock_guard lock(stats_mutex_);
        total_format_ += took;
        mean = Micros(total_format_) / ++formatted_;
    }
    reports_.TraceF(u"NewMessage", u"STATISTICS[[Format: %lld, Mean Format: %lld]]", Micros(took),
                    mean);
    reports_.TraceF(u"NewMessage", u"Message: %S", fix::MaskSecrets(bytes));
    switch (type) {
    case LOGON_MESSAGE_TYPE:
    case LOGOUT_MESSAGE_TYPE:
    case HEARTBEAT_MESSAGE_TYPE:
    case REJECT_MESSAGE_TYPE:
        return TCPNewMessage(bytes, type);
    default:
        // Before the Logon has gone out, the session messages of a live session are not.
        return conn_state_ == ONLINE_LISTENER_STATE ? TCPNewMessage(bytes, type) : S_OK;
    }
}

// Sends on the session's connection. The trader's Logon makes the session online; its
// Logout ends the line once the exchange is complete: at once when it refuses a Logon or
// answers the client's Logout, else when the client answers or the bound runs out.
HRESULT ServerCore::TCPNewMessage(const std::string& bytes, MessageType type) {
    reports_.Trace(u"TCPNewMessage", u"Start ...");
    const std::lock_guard lock(socket_mutex_);
    int noted = conn_state_;
    if ((noted != CONNECTED_LISTENER_STATE && noted != ONLINE_LISTENER_STATE) || !session_.socket ||
        close_session_) {
        last_error_ = E_FAIL;
        ReportRefusal('t', E_FAIL, u"TCPNewMessage", u"Illegal state!.");
        return E_FAIL;
    }
    // A connection hears the answer to its Logon first. Anything else routed to it before
    // that (a Reject, a Heartbeat, a report) was meant for the session before it, and the
    // client would take it for a broken start; the trader keeps it numbered, for the client
    // to ask for again.
    if (noted == CONNECTED_LISTENER_STATE && type != LOGON_MESSAGE_TYPE &&
        type != LOGOUT_MESSAGE_TYPE) {
        reports_.Trace(u"TCPNewMessage", u"The connection's Logon is not answered yet: message "
                                         u"not sent.");
        return S_FALSE;
    }
    if (type == LOGON_MESSAGE_TYPE && noted == CONNECTED_LISTENER_STATE) {
        conn_state_ = noted = ONLINE_LISTENER_STATE;
        wake_.Set(); // the session now owns the port: the others are closed
    }
    outbox_ += bytes;
    // An answer to a burst waits for the rest of the hand-over's answers, within a bound.
    const bool held = OnNetworkThread() && holding_sends_ && noted == ONLINE_LISTENER_STATE &&
                      type >= APPLICATION_MESSAGE_TYPE && outbox_.size() < kHeldLimit;
    const HRESULT hr = held ? S_OK : SendOutbox(noted);
    // A refused Logon, or the answer to the client's Logout, ends the line at once.
    if (type == LOGOUT_MESSAGE_TYPE && SUCCEEDED(hr)) {
        if (noted == CONNECTED_LISTENER_STATE || !BeginLogout(Logout::ours))
            close_session_ = true;
        logout_session_ = session_serial_;
        last_was_logout_ = true;
    }
    if (type == LOGOUT_MESSAGE_TYPE)
        wake_.Set();
    reports_.Trace(u"TCPNewMessage", u"End ...");
    return hr;
}

HRESULT ServerCore::SendOutbox(int noted) {
    HRESULT hr = S_OK;
    std::size_t sent = 0;
    while (sent < outbox_.size() && conn_state_ == noted) {
        const auto result = sync::Send(session_.socket.get(), outbox_.data() + sent,
                                       static_cast<int>(outbox_.size() - sent));
        if (result.ok()) {
            sent += static_cast<std::size_t>(result.value);
            continue;
        }
        if (result.error == WSAENOBUFS)
            reports_.Warning(last_error_, u"TCPNewMessage", u"FD_WRITE <WSANOBUFS> error.");
        if (result.error == WSAEWOULDBLOCK || result.error == WSAENOBUFS) {
            // A counterparty that takes nothing for a whole Timeout is stalled: the
            // connection is dropped rather than the caller held for ever.
            if (WaitWritable(session_.socket.get(), timeout_ms_))
                continue;
            hr = WsaResult(WSAETIMEDOUT);
        } else {
            hr = WsaResult(result.error);
        }
        SendFailed(hr);
        break;
    }
    outbox_.clear();
    return hr;
}

void ServerCore::SendFailed(HRESULT hr) {
    last_error_ = hr;
    conn_state_ = ERROR_LISTENER_STATE;
    reports_.TraceF(u"TCPNewMessage", u"FD_WRITE error: 0x%x", static_cast<unsigned>(hr));
    reports_.Error(hr, u"TCPNewMessage", u"FD_WRITE error.");
    wake_.Set();
}

void ServerCore::ReportRefusal(char key, HRESULT hr, std::u16string_view function,
                               std::u16string_view text) {
    if (const auto report = refusal_reports_.Admit(
            std::string_view(&key, 1), {},
            {ERROR_SEVERITY, hr, std::u16string(function), std::u16string(text)}))
        WriteReport(*report);
    else
        reports_.Trace(function, text);
}

void ServerCore::WriteReport(const eventlog::ThrottledReports::Report& report) const {
    if (report.severity == ERROR_SEVERITY)
        reports_.Error(report.code, report.function, report.text);
    else
        reports_.Warning(report.code, report.function, report.text);
}

void ServerCore::SayHeldBack(bool all) {
    const auto now = eventlog::ThrottledReports::Now();
    for (auto* throttled : {&refusal_reports_, &end_reports_})
        for (const auto& report : throttled->TakeUnsaid(now, all))
            WriteReport(report);
}

DWORD ServerCore::HeldBackDueIn(DWORD bound) const {
    for (auto* throttled : {&refusal_reports_, &end_reports_})
        if (const auto due = throttled->NextUnsaidIn())
            bound = std::min<DWORD>(
                bound,
                static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(*due).count()));
    return bound;
}

HRESULT ServerCore::SendHeld() {
    const std::lock_guard lock(socket_mutex_);
    if (outbox_.empty())
        return S_OK;
    const int noted = conn_state_;
    if ((noted != CONNECTED_LISTENER_STATE && noted != ONLINE_LISTENER_STATE) || !session_.socket) {
        outbox_.clear();
        return E_FAIL;
    }
    return SendOutbox(noted);
}

bool ServerCore::BeginLogout(Logout side) {
    Logout none = Logout::none;
    if (logout_.compare_exchange_strong(none, side)) {
        logout_until_ = Clock::now() + kLogoutAnswerBound;
        return true;
    }
    return logout_ == side;
}

namespace {

std::optional<std::u16string> CompId(ISMessage* message, FieldID id) {
    Variant value;
    if (message->GetValueByID(id, &value) != S_OK || value.vt != VT_BSTR)
        return std::nullopt;
    return std::u16string(BstrView(value.bstrVal));
}

} // namespace

bool ServerCore::PosesAsAnother(ISMessage* message) const {
    const auto sender = CompId(message, SenderCompID);
    return sender && *sender != settings_.comp_id;
}

void ServerCore::NoteTraderCompId(ISMessage* init) {
    if (auto sender = CompId(init, SenderCompID)) {
        const std::lock_guard lock(trader_mutex_);
        trader_comp_id_ = std::move(*sender);
    }
}

bool ServerCore::SignsAsTrader(ISMessage* message) const {
    const auto sender = CompId(message, SenderCompID);
    const std::lock_guard lock(trader_mutex_);
    return trader_comp_id_.empty() || (sender && *sender == trader_comp_id_);
}

bool ServerCore::AddressedElsewhere(ISMessage* message) const {
    const auto target = CompId(message, TargetCompID);
    const std::lock_guard lock(trader_mutex_);
    return target && !trader_comp_id_.empty() && *target != trader_comp_id_;
}

} // namespace mvr::listeners
