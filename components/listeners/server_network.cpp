// InboundLink's network thread: listening, accepting, reading and handing on messages, and
// the connection's set-up and tear-down.
#include "components/codec-fix/secret_mask.h"
#include "components/listeners/peer_filter.h"
#include "components/listeners/server_listener.h"
#include "components/listeners/socket_options.h"
#include "platform/com/guarded.h"
#include "platform/text/convert.h"

#include <netinet/tcp.h>
#include <thread>

namespace mvr::listeners {

void ServerCore::Run() {
    thread_id_ = std::this_thread::get_id();
    reports_.Trace(u"_ListenProcess", u"Start ...");
    for (int n = 1;; ++n) {
        reports_.TraceF(u"_ListenProcess", u"Calling ListenProcess() Num: %d", n);
        if (const HRESULT hr = Guarded([&] { return ListenPass(); }); hr == DISP_E_EXCEPTION) {
            conn_state_ = ERROR_LISTENER_STATE;
            last_error_ = hr;
            reports_.Trace(u"ListenProcess", u"Exception error");
        }
        if (stop_)
            break;
        if (conn_state_ == ERROR_LISTENER_STATE) {
            TCPDisconnect();
            last_error_ = S_OK;
            if (state_id_ > 1) {
                const std::lock_guard lock(command_mutex_);
                if (const HRESULT hr = TCPReset(); FAILED(hr)) {
                    last_error_ = hr;
                    reports_.TraceF(u"_ListenProcess",
                                    u"Erroneous call of TCPReset() Error: 0x%x Cannot continue. "
                                    u"Restart Process!!!",
                                    static_cast<unsigned>(hr));
                    break;
                }
            }
        }
    }
    if (FAILED(last_error_.load()) && !stop_) {
        state_id_ = 5;
        Fatal(last_error_, u"InboundLink::_ListenProcess(Unexpected termination of thread.)");
    }
    // Nobody else may touch the socket once the thread has been let go.
    if (stop_)
        TCPDisconnect();
    // Commands nobody will run get an answer.
    {
        const std::lock_guard lock(command_mutex_);
        for (auto& command : commands_)
            command->done.set_value(E_ABORT);
        commands_.clear();
    }
    reports_.Trace(u"_ListenProcess", u"End ...");
    done_->Set();
}

void ServerCore::RunCommands() {
    for (;;) {
        std::shared_ptr<Command> command;
        {
            const std::lock_guard lock(command_mutex_);
            if (commands_.empty())
                return;
            command = commands_.front();
            commands_.pop_front();
        }
        const HRESULT hr = Guarded(
            [&] { return command->kind == CommandKind::reset ? TCPReset() : TCPDisconnect(); });
        command->done.set_value(hr);
    }
}

HRESULT ServerCore::ListenPass() {
    const DWORD timeout = timeout_ms_;
    for (;;) {
        if (stop_) {
            last_error_ = S_OK;
            return S_OK;
        }
        RunCommands();
        long mask = 0;
        switch (conn_state_.load()) {
        case IDLE_LISTENER_STATE:
            wake_.Wait(timeout_ms_);
            continue;
        case LISTENING_LISTENER_STATE:
            mask = FD_ACCEPT;
            break;
        case CONNECTED_LISTENER_STATE:
        case ONLINE_LISTENER_STATE:
            mask = FD_READ | FD_CLOSE;
            break;
        default:
            return last_error_;
        }
        if (const int error = events_->Select(socket_.get(), mask); error != 0) {
            const HRESULT hr = WsaResult(error);
            reports_.TraceF(u"ListenProcess", u"WSAEventSelect error: 0x%x",
                            static_cast<unsigned>(hr));
            Fail(hr, u"ListenProcess", u"WSAEventSelect error.");
            return hr;
        }
        sync::Waitable* objects[] = {&wake_, events_.get()};
        if (sync::WaitForMultiple(objects, timeout) != WAIT_OBJECT_0 + 1)
            continue;
        const auto events = events_->Enum();
        if (events.events == 0) {
            std::this_thread::yield();
            continue;
        }
        const HRESULT hr = Guarded([&] { return HandleEvents(events); });
        if (hr == DISP_E_EXCEPTION) {
            reports_.Error(DISP_E_EXCEPTION, u"ListenProcess", u"Exception error.");
            conn_state_ = ERROR_LISTENER_STATE;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
    }
}

HRESULT ServerCore::HandleEvents(const sync::NetworkEvents& events) {
    if (events.Has(FD_ACCEPT))
        return HandleAccept(events);
    const unsigned generation = generation_;
    if (events.Has(FD_READ)) {
        HRESULT hr = S_OK;
        if (const int error = events.Error(FD_READ_BIT); error != 0)
            hr = WsaResult(error);
        else
            hr = ReadAvailable(generation);
        if (FAILED(hr)) {
            reports_.TraceF(u"ListenProcess", u"FD_READ error: 0x%x", static_cast<unsigned>(hr));
            Fail(hr, u"ListenProcess", u"FD_READ error.");
            return hr;
        }
    }
    // A message handed on may have made the host drop this connection already.
    if (events.Has(FD_CLOSE) && generation == generation_)
        return HandleClose();
    return S_OK;
}

HRESULT ServerCore::HandleAccept(const sync::NetworkEvents& events) {
    if (const int error = events.Error(FD_ACCEPT_BIT); error != 0) {
        const HRESULT hr = WsaResult(error);
        reports_.TraceF(u"ListenProcess", u"FD_ACCEPT error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"FD_ACCEPT error.");
        return hr;
    }
    const HRESULT hr = TCPAccept();
    if (hr == S_OK) {
        conn_state_ = CONNECTED_LISTENER_STATE;
        last_error_ = S_OK;
        framer_.Reset();
    } else if (hr != S_FALSE && hr != WsaResult(WSAEWOULDBLOCK)) {
        reports_.TraceF(u"ListenProcess", u"TCPAccept() error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"TCPAccept() error.");
        return hr;
    }
    return S_OK;
}

// The peer has closed: what it sent before is read and handed on first.
HRESULT ServerCore::HandleClose() {
    const unsigned generation = generation_;
    for (bool more = true; more && generation == generation_;) {
        if (const HRESULT hr = ReadOnce(&more); FAILED(hr))
            break;
    }
    const int state = conn_state_;
    if (state == CONNECTED_LISTENER_STATE || state == ONLINE_LISTENER_STATE) {
        reports_.Warning(last_error_, u"ListenProcess",
                         u"ONLINE_LISTENER_STATE Remote site closed the socket.");
        framer_.Reset();
        conn_state_ = LISTENING_LISTENER_STATE;
        last_error_ = S_OK;
    }
    if (const HRESULT hr = TCPReset(); FAILED(hr)) {
        conn_state_ = ERROR_LISTENER_STATE;
        Fatal(hr,
              u"InboundLink::ListenProcess(Error calling TCPAccept() while handling FD_CLOSE.)");
        reports_.Trace(u"ListenProcess", u"Error calling TCPAccept() while handling FD_CLOSE.");
    }
    return S_OK;
}

// Receive steps while the socket has bytes, up to a bound, so that a burst is not read one
// readiness report (and one wait) per piece; the bound keeps a flooding peer from holding
// the thread away from its commands.
HRESULT ServerCore::ReadAvailable(unsigned generation) {
    constexpr int kStepsPerReport = 64;
    bool more = true;
    for (int i = 0; i < kStepsPerReport && more && generation == generation_; ++i) {
        if (const HRESULT hr = ReadOnce(&more); FAILED(hr))
            return hr;
    }
    return S_OK;
}

// One receive step; *got_bytes says whether the socket gave anything.
HRESULT ServerCore::ReadOnce(bool* got_bytes) {
    reports_.Trace(u"TCPNewReply", u"Start ...");
    if (got_bytes)
        *got_bytes = false;
    if (framer_.HeaderPhase() && framer_.ReadBytes() == 0)
        arrival_ = Clock::now();
    const auto window = framer_.Window();
    const auto result = sync::Recv(socket_.get(), window.data(), static_cast<int>(window.size()));
    if (!result.ok()) {
        if (result.error == WSAEWOULDBLOCK) {
            reports_.Trace(u"TCPNewReply", u"FD_READ WSAEWOULDBLOCK.");
            return S_OK;
        }
        const HRESULT hr = WsaResult(result.error);
        reports_.Error(hr, u"TCPNewReply", u"recv error.");
        return hr;
    }
    if (got_bytes)
        *got_bytes = result.value > 0;
    const auto step = framer_.Advance(result.value, *settings_.codec.Get());
    if (step.step == ReceiveFramer::Step::error) {
        reports_.Error(step.hr, u"TCPNewReply", step.report);
        framer_.Reset();
        return step.hr;
    }
    HRESULT hr = S_OK;
    if (step.step == ReceiveFramer::Step::message) {
        hr = HandMessage();
        framer_.Reset();
    }
    reports_.Trace(u"TCPNewReply", u"End ...");
    return hr;
}

HRESULT ServerCore::HandMessage() {
    const auto parse_start = Clock::now();
    const std::string_view bytes = framer_.Text();
    const Bstr text(text::Widen(bytes));
    reports_.TraceF(u"TCPNewReply", u"Message: %S", fix::MaskSecrets(bytes));
    ComPtr<ISMessage> message;
    if (const HRESULT hr = settings_.codec->Parse(text.Get(), CLIENT_SIDE, message.Put());
        FAILED(hr)) {
        reports_.Error(hr, u"TCPNewReply", u"IProtocol::Parse() error.");
        return hr;
    }
    const auto parse_time = Clock::now() - parse_start;
    if (PosesAsAnother(message.Get())) {
        MessageType type = UNKNOWN_MESSAGE_TYPE;
        message->get_Type(&type);
        message->Terminate();
        reports_.Error(E_ACCESSDENIED, u"TCPNewReply",
                       u"SenderCompID differs from the listener's CompID: message refused.");
        // A session must not even start under another's name.
        return type == LOGON_MESSAGE_TYPE ? E_ACCESSDENIED : S_OK;
    }
    // Ownership passes to the host with the call; Parse's reference is the one handed on.
    ISMessage* handed = message.Detach();
    const HRESULT hr = hook_->NewMessages(1, &handed);
    const unsigned count = ++received_;
    total_parse_ += parse_time;
    total_latency_ += Clock::now() - arrival_;
    reports_.TraceF(u"TCPNewReply",
                    u"STATISTICS[[Parse: %lld, Latency: %lld, Mean Parse: %lld, Mean Latency: "
                    u"%lld]]",
                    Micros(parse_time), Micros(Clock::now() - arrival_),
                    Micros(total_parse_) / count, Micros(total_latency_) / count);
    return hr;
}

void ServerCore::Fail(HRESULT hr, std::u16string_view function, std::u16string_view report) {
    last_error_ = hr;
    conn_state_ = ERROR_LISTENER_STATE;
    reports_.Error(hr, function, report);
}

void ServerCore::Fatal(HRESULT hr, std::u16string_view text) {
    if (hook_)
        hook_->FatalError(hr, Bstr(text).Get());
}

HRESULT ServerCore::TCPInit() {
    reports_.Trace(u"TCPInit", u"Start ...");
    {
        const std::lock_guard lock(socket_mutex_);
        socket_.reset();
        ++generation_;
    }
    const auto local = DottedAddress(settings_.this_address, settings_.this_port);
    if (!local) {
        const HRESULT hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        Fail(hr, u"TCPInit", u"inet_addr returns INADDR_NONE for local address.");
        Fatal(hr, u"InboundLink::TCPInit(thisAddr.sin_addr.s_addr == INADDR_NONE)");
        return hr;
    }
    const auto fail = [&](int error, std::u16string_view report, std::u16string_view fatal) {
        const HRESULT hr = WsaResult(error);
        Fail(hr, u"TCPInit", report);
        Fatal(hr, fatal);
        return hr;
    };
    const auto opened = sync::OpenSocket(AF_INET);
    if (!opened.ok())
        return fail(opened.error, u"WSASocket error.", u"InboundLink::TCPInit(WSASocket)");
    sync::UniqueSocket s(opened.value);
    SetOption(s.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    if (const int e = SetOption(s.get(), SOL_SOCKET, SO_REUSEADDR, 1); e != 0)
        return fail(e, u"setsockopt(SO_REUSEADDR) error.",
                    u"InboundLink::TCPInit(setsockopt(SO_REUSEADDR))");
    // An immediate close, so a fixed port is free again at once (no TIME_WAIT).
    if (const int e = SetLingerZero(s.get()); e != 0)
        return fail(e, u"setsockopt(SO_LINGER) error.",
                    u"InboundLink::TCPInit(setsockopt(SO_LINGER))");
    SetOption(s.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPInit", u"{TCP_NODELAY: after create}");
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0)
        return fail(sync::WsaErrorFromErrno(errno), u"bind error.", u"InboundLink::TCPInit(bind)");
    if (!events_) {
        int error = 0;
        events_ = sync::SocketEvents::Create(&error);
        if (!events_)
            return fail(error, u"WSACreateEvent error.", u"InboundLink::TCPInit(WSACreateEvent)");
    }
    SetOption(s.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPInit", u"{TCP_NODELAY: after bind}");
    {
        const std::lock_guard lock(socket_mutex_);
        socket_ = std::move(s);
    }
    conn_state_ = LISTENING_LISTENER_STATE;
    reports_.Trace(u"TCPInit", u"End ...");
    return S_OK;
}

HRESULT ServerCore::TCPListen() {
    reports_.Trace(u"TCPListen", u"Start ...");
    HRESULT hr = S_OK;
    if (const int error = sync::Listen(socket_.get(), 0); error != 0) {
        hr = WsaResult(error);
        Fail(hr, u"TCPListen", u"listen error.");
    }
    SetOption(socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPListen", u"{TCP_NODELAY: after listen}");
    reports_.Trace(u"TCPListen", u"End ...");
    return hr;
}

HRESULT ServerCore::TCPReset() {
    reports_.Trace(u"TCPReset", u"Start ...");
    if (stop_) {
        reports_.Trace(u"TCPReset", u"Listener is in termination phase...");
        return S_OK;
    }
    HRESULT hr = TCPDisconnect();
    if (SUCCEEDED(hr) && !stop_)
        hr = TCPInit();
    if (SUCCEEDED(hr))
        hr = TCPListen();
    reports_.Trace(u"TCPReset", u"End ...");
    return hr;
}

HRESULT ServerCore::TCPDisconnect() {
    reports_.Trace(u"TCPDisconnect", u"Start ...");
    {
        const std::lock_guard lock(socket_mutex_);
        if (socket_) {
            if (conn_state_ == CONNECTED_LISTENER_STATE || conn_state_ == ONLINE_LISTENER_STATE)
                DrainSendQueue(socket_.get(), timeout_ms_);
            if (events_)
                events_->Select(socket_.get(), 0);
            ::shutdown(socket_.get(), SHUT_RDWR);
            socket_.reset();
        }
        ++generation_;
        last_error_ = S_OK;
        conn_state_ = IDLE_LISTENER_STATE;
    }
    reports_.Trace(u"TCPDisconnect", u"End ...");
    return S_OK;
}

HRESULT ServerCore::TCPAccept() {
    reports_.Trace(u"TCPAccept", u"Start ...");
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const auto accepted = sync::Accept(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &size);
    if (!accepted.ok()) {
        const HRESULT hr = WsaResult(accepted.error);
        if (accepted.error != WSAEWOULDBLOCK)
            reports_.Error(hr, u"TCPAccept", u"accept() error.");
        return hr;
    }
    sync::UniqueSocket s(accepted.value);
    const std::string address = DottedText(peer);
    if (!IsValidServerAddress(settings_.client_address, settings_.client_port, address,
                              ntohs(peer.sin_port))) {
        reports_.Error(S_FALSE, u"TCPAccept",
                       text::FormatW(u"IsValidServerAddress returns false. (%S:%d)", address,
                                     static_cast<int>(ntohs(peer.sin_port))));
        return S_FALSE;
    }
    HRESULT hr = S_OK;
    SetOption(s.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    if (const int e = SetOption(s.get(), IPPROTO_TCP, TCP_NODELAY, 1); e != 0) {
        hr = last_error_ = WsaResult(e);
        reports_.Error(hr, u"TCPAccept", u"setsockopt(TCP_NODELAY) error.");
        Fatal(hr, u"InboundLink::TCPAccept(setsockopt(TCP_NODELAY))");
    }
    reports_.Trace(u"TCPConnect", u"{TCP_NODELAY: after accept}");
    if (const int e = SetLingerZero(s.get()); e != 0) {
        hr = last_error_ = WsaResult(e);
        reports_.Error(hr, u"TCPAccept", u"setsockopt(SO_LINGER) error.");
        Fatal(hr, u"InboundLink::TCPAccept(setsockopt(SO_LINGER))");
    }
    TraceOptions(s.get(), reports_, u"TCPAccept");
    {
        // While a counterparty is connected nobody else can connect.
        const std::lock_guard lock(socket_mutex_);
        socket_ = std::move(s);
        ++generation_;
    }
    reports_.Trace(u"TCPAccept", u"End ...");
    return hr;
}

} // namespace mvr::listeners
