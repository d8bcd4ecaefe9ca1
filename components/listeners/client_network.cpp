// OutboundLink's network thread: commands, socket events, the time-out step, connecting,
// writing and reading.
#include "components/codec-fix/secret_mask.h"
#include "components/listeners/client_listener.h"
#include "components/listeners/send_framer.h"
#include "components/listeners/socket_options.h"
#include "interfaces/field_id.h"
#include "platform/com/guarded.h"
#include "platform/com/variant.h"
#include "platform/debug/output.h"
#include "platform/text/convert.h"

#include <arpa/inet.h>
#include <cctype>
#include <netdb.h>
#include <netinet/tcp.h>
#include <thread>

namespace mvr::listeners {

namespace {

constexpr HRESULT kRemoteClosed = MakeHresult(0x80072736); // HRESULT_FROM_WIN32(WSAENOTSOCK)

} // namespace

// The loop goes on only while Guarded yields S_OK, which it does when Pass returns true. Anything
// else ends the thread.
void ClientCore::Run() {
    while (Guarded([&] { return Pass() ? S_OK : S_FALSE; }) == S_OK) {
    }
    // A stop that did not wait for the thread left what it owns to it.
    if (stop_->IsSet())
        Close();
    thread_.Done();
}

// One wait and what it brings; false ends the thread.
bool ClientCore::Pass() {
    // The wait list is built anew each pass: the stop event always comes first, then the command
    // semaphore and socket events only while no error is recorded. After a failure the thread
    // waits only for stop or the timeout.
    try {
        // The timeout is read once per pass, so SetTimeout takes effect from the next wait.
        const DWORD timeout = timeout_ms_;
        sync::Waitable* objects[3] = {stop_.get(), nullptr, nullptr};
        std::size_t count = 1;
        sync::Waitable* command_source = nullptr;
        if (SUCCEEDED(last_error_.load())) {
            // Commands wait while a text is half written or a message half read.
            const bool hold = send_pending_ || framer_.InProgress();
            // With no socket, commands are always taken. With one, they wait while a send or read
            // is in progress, e.g. a half-written text keeps the next send queued until WriteRest
            // finishes it.
            if (!events_ || !hold)
                command_source = objects[count++] = commands_.get();
            if (events_)
                objects[count++] = events_.get();
        }
        if (events_ && SUCCEEDED(last_error_.load())) {
            // The interest set by the last step is armed again before each wait. A failure here is
            // fatal and ends the thread.
            if (const int error = events_->Select(socket_.get(), interest_); error != 0) {
                const HRESULT hr = last_error_ = WsaResult(error);
                reports_.Error(hr, u"ListenProcess", u"WSAEventSelect error.");
                state_id_ = 5;
                Fatal(hr, u"OutboundLink");
                return false;
            }
        }
        const DWORD which = sync::WaitForMultiple(std::span(objects, count), timeout);
        // Index 0 is the stop event, so the thread ends.
        if (which == WAIT_OBJECT_0)
            return false;
        // A quiet interval with no socket does nothing. With one, TimeoutStep retries a pending
        // write or read, and its failure ends the thread.
        if (which == WAIT_TIMEOUT) {
            if (!socket_)
                return true;
            if (const HRESULT hr = TimeoutStep(); FAILED(hr)) {
                state_id_ = 5;
                Fatal(hr, u"OutboundLink::ListenProcess()");
                return false;
            }
            return true;
        }
        // A failed wait is simply tried again on the next pass.
        if (which == WAIT_FAILED)
            return true;
        // The list's length varies from pass to pass, so the signalled object is compared, not its
        // index.
        sync::Waitable* signalled = objects[which - WAIT_OBJECT_0];
        if (signalled == command_source) {
            ClientCommand command;
            bool have = false;
            {
                const std::lock_guard lock(queue_mutex_);
                // A signal with nothing queued just ends the pass.
                if (!queue_.empty()) {
                    command = queue_.front();
                    queue_.pop_front();
                    have = true;
                }
            }
            if (!have)
                return true;
            // A failed command is fatal: the state becomes 5, the host is told and the thread
            // ends.
            if (const HRESULT hr = RunCommand(command); FAILED(hr)) {
                state_id_ = 5;
                Fatal(hr, u"OutboundLink::ListenProcess()");
                return false;
            }
            return true;
        }
        // Socket events run under their own Guarded, so an exception there is reported and the
        // thread keeps running. An exception elsewhere in the pass reaches the outer catch and
        // ends it.
        if (const HRESULT hr = Guarded([&] {
                HandleSocketEvents();
                return S_OK;
            });
            FAILED(hr)) {
            reports_.Error(DISP_E_EXCEPTION, u"ListenProcess", u"Exception error.");
            state_id_ = 5;
            Fatal(DISP_E_EXCEPTION, u"OutboundLink::ListenProcess()");
        }
        return true;
    } catch (...) {
        state_id_ = 5;
        Fatal(DISP_E_EXCEPTION, u"OutboundLink::ListenProcess()");
        return false;
    }
}

// A deliver command hands a reply that TCPReply queued to the host on this thread.
HRESULT ClientCore::RunCommand(const ClientCommand& command) {
    switch (command.command) {
    case ClientCommandKind::send:
        return TCPNewMessage(command.message);
    case ClientCommandKind::deliver: {
        ISMessage* message = command.message;
        hook_->NewMessages(1, &message);
        return S_OK;
    }
    case ClientCommandKind::connect:
        return TCPConnect();
    case ClientCommandKind::disconnect:
        return TCPDisconnect();
    }
    // Reached only for a value outside the four kinds, which does nothing.
    return S_OK;
}

// Only tells the host and changes no state, so callers set state_id_ themselves.
void ClientCore::Fatal(HRESULT hr, std::u16string_view text) {
    if (hook_)
        hook_->FatalError(hr, Bstr(text).Get());
}

// Records the error, sets state 5 and clears interest_, so Pass stops waiting for commands and
// socket events. Unlike Fatal, it does not tell the host.
HRESULT ClientCore::Failed(HRESULT hr, std::u16string_view function, std::u16string_view report) {
    last_error_ = hr;
    state_id_ = 5;
    interest_ = 0;
    reports_.Error(hr, function, report);
    return hr;
}

// has_socket_ and connected_ are cleared even when there is no socket, so NewMessage's Logon test
// and TimeoutStep both see no connection.
void ClientCore::CloseSocket() {
    if (socket_) {
        events_.reset();
        ::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
    }
    events_.reset();
    has_socket_ = false;
    connected_ = false;
}

// Loops until the whole configured text is sent on this socket, which can return WSAEWOULDBLOCK.
// Partial sends advance sent, WSAEWOULDBLOCK or WSAENOBUFS wait for room up to timeout_ms_, and
// any other error is returned. An empty text sends nothing.
HRESULT ClientCore::SendAuthentication() {
    const std::string_view text(settings_.authentication.data(), settings_.authentication_size);
    std::size_t sent = 0;
    while (sent < text.size()) {
        const auto r =
            sync::Send(socket_.get(), text.data() + sent, static_cast<int>(text.size() - sent));
        if (r.ok()) {
            sent += static_cast<std::size_t>(r.value);
        } else if (r.error == WSAEWOULDBLOCK || r.error == WSAENOBUFS) {
            // A wait for room that times out becomes a WSAETIMEDOUT failure.
            if (!WaitWritable(socket_.get(), timeout_ms_))
                return WsaResult(WSAETIMEDOUT);
        } else {
            return WsaResult(r.error);
        }
    }
    return S_OK;
}

// State 3 is what TCPNewMessage tests before writing at once, and what FD_CLOSE tests before
// reporting a remote close as an error.
void ClientCore::Connected() {
    state_id_ = 3;
    connected_ = true;
    // FD_WRITE is watched only while a text is pending.
    interest_ = FD_READ | FD_CLOSE | (send_pending_ ? FD_WRITE : 0);
    // A text routed while the connection was being made goes out now.
    if (send_pending_)
        WriteRest(u"ListenProcess", false);
}

// attempts_ only grows and is not reset in this method. Once it passes kAttemptLimit, which is on
// the fourth call counted from zero, every call fails at once with E_FAIL and reports nothing.
HRESULT ClientCore::TCPConnect() {
    if (++attempts_ > kAttemptLimit)
        return E_FAIL;
    // Any old socket is closed first, so each attempt starts from a new socket.
    if (socket_) {
        debug::Output(u"OutboundLink::TCPConnect([!= INVALID_SOCKET]) {close}");
        CloseSocket();
    }
    // A failure before the socket exists is recorded through Failed and sent to the host.
    const auto fatal = [&](HRESULT hr, std::u16string_view report) {
        Failed(hr, u"TCPConnect", report);
        Fatal(hr, u"OutboundLink::TCPConnect()");
        return hr;
    };
    // A step that fails once the socket exists closes it first.
    const auto abandon = [&](std::u16string_view step, HRESULT hr, std::u16string_view report) {
        debug::Output(u"OutboundLink::TCPConnect([" + std::u16string(step) + u"]) {close}");
        CloseSocket();
        return fatal(hr, report);
    };
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(settings_.server_port);
    const std::string& name = settings_.server_address;
    // A name starting with a digit goes to DottedAddress as a dotted address; any other name is
    // resolved with getaddrinfo.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
        const auto dotted = DottedAddress(name, settings_.server_port);
        if (!dotted)
            return fatal(E_FAIL, u"serverAddr.sin_addr.s_addr == INADDR_NONE");
        server = *dotted;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int e = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); e != 0 || !found)
            return fatal(WsaResult(sync::WsaErrorFromGai(e)), u"gethostbyname error.");
        // Only the first IPv4 result is used, and only its address is copied, so the port set
        // above is kept.
        server.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    const auto opened = sync::OpenSocket(AF_INET);
    if (!opened.ok()) {
        debug::Output(u"OutboundLink::TCPConnect([== INVALID_SOCKET]) {create}");
        return fatal(WsaResult(opened.error), u"WSASocket error.");
    }
    socket_.reset(opened.value);
    has_socket_ = true;
    SetOption(socket_.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(socket_.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    // An immediate close, so a fixed local port is free again at once (no TIME_WAIT).
    SetLingerZero(socket_.get());
    SetOption(socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPConnect", u"{setsockopt(TCP_NODELAY) after create}");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings_.this_port);
    // Binds to the configured local address and port before connecting, and a port of 0 lets the
    // system choose one.
    local.sin_addr.s_addr = ::inet_addr(settings_.this_address.c_str());
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const HRESULT hr = WsaResult(sync::WsaErrorFromErrno(errno));
        return abandon(u"bind", hr, u"bind error.");
    }
    int error = 0;
    events_ = sync::SocketEvents::Create(&error);
    if (!events_) {
        return abandon(u"WSACreateEvent", WsaResult(error), u"m_hDataNetEvent error.");
    }
    SetOption(socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPConnect", u"{setsockopt(TCP_NODELAY) before connect}");
    const int connect_error =
        sync::Connect(socket_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
    // The connect either completes at once, and then authenticates and goes online here, or
    // returns WSAEWOULDBLOCK. In that case it finishes later as FD_CONNECT in HandleSocketEvents,
    // with state 1 until then.
    if (connect_error == 0) {
        if (const HRESULT hr = SendAuthentication(); FAILED(hr)) {
            return abandon(u"send", hr, u"send(Authentication Message String) error.");
        }
        Connected();
    } else if (connect_error == WSAEWOULDBLOCK) {
        state_id_ = 1;
        interest_ = FD_CONNECT | FD_CLOSE;
    } else {
        return abandon(u"connect", WsaResult(connect_error), u"connect() error.");
    }
    SetOption(socket_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPConnect", u"{setsockopt(TCP_NODELAY) after connect}");
    TraceOptions(socket_.get(), reports_, u"TCPConnect");
    return S_OK;
}

// Always returns S_OK. With no socket it only traces.
HRESULT ClientCore::TCPDisconnect() {
    reports_.TraceF(u"TCPDisconnect", u"%s", u"Closing the socket.");
    if (socket_) {
        debug::Output(u"OutboundLink::TCPDisconnect([!= INVALID_SOCKET]) {close}");
        // What was written (a Logout, say) reaches the peer before the abortive close.
        if (connected_)
            DrainSendQueue(socket_.get(), timeout_ms_);
        CloseSocket();
    }
    return S_OK;
}

// The message is formatted and ended here, and only its bytes are kept in pending_ for WriteRest.
// Outside state 3 the bytes wait for Connected or for the next FD_WRITE or time-out step.
HRESULT ClientCore::TCPNewMessage(ISMessage* message) {
    const SendFraming framing{settings_.codec.Get(), CLIENT_SIDE, settings_.header_size,
                              settings_.header_included, u"IProtocol::Format error."};
    std::string bytes;
    if (const HRESULT hr = FrameForSend(framing, message, reports_, bytes); FAILED(hr)) {
        // Nobody else will end a message the listener could not format.
        EndMessage(message);
        return hr;
    }
    reports_.TraceF(u"TCPNewMessage", u"%S", fix::MaskSecrets(bytes));
    pending_ = std::move(bytes);
    sent_ = 0;
    send_pending_ = true;
    EndMessage(message);
    if (state_id_ == 3)
        return WriteRest(u"TCPNewMessage", false);
    return S_OK;
}

// Writes as much of pending_, from sent_ on, as the socket takes. E.g. a 300-byte text with 200
// accepted leaves sent_ at 200 and asks for FD_WRITE for the last 100. A finished text clears the
// pending state and watches only read and close.
HRESULT ClientCore::WriteRest(std::u16string_view function, bool from_timeout) {
    if (!socket_) {
        // Nothing to write to: a Logout closed the connection before this text.
        send_pending_ = false;
        return Failed(WsaResult(WSAENOTCONN), function, u"send() error.");
    }
    const auto r = sync::Send(socket_.get(), pending_.data() + sent_,
                              static_cast<int>(pending_.size() - sent_));
    if (r.ok()) {
        sent_ += static_cast<std::size_t>(r.value);
        if (sent_ == pending_.size()) {
            send_pending_ = false;
            sent_ = 0;
            pending_.clear();
            interest_ = FD_READ | FD_CLOSE;
        } else {
            interest_ = FD_READ | FD_WRITE | FD_CLOSE;
        }
        return S_OK;
    }
    // A lack of buffers is only warned about: the text stays pending and the thread yields before
    // the next try.
    if (r.error == WSAENOBUFS) {
        reports_.Warning(WsaResult(r.error), function,
                         from_timeout ? u"send <WSAENOBUFS> error." : u"send() <WSANOBUFS> error.");
        std::this_thread::yield();
        return S_OK;
    }
    if (r.error == WSAEWOULDBLOCK) {
        // The peer's window is full: FD_WRITE says when there is room again.
        interest_ = from_timeout ? (FD_WRITE | FD_CLOSE) : (FD_READ | FD_WRITE | FD_CLOSE);
        return S_OK;
    }
    // Any other error is recorded by Failed, and the report text tells which path hit it.
    return Failed(WsaResult(r.error), function,
                  function == u"TCPNewMessage" ? u"send() error." : u"FD_WRITE error.");
}

// Connect, write, read and close are handled in that order within one call, so data and a close
// reported together are both processed.
void ClientCore::HandleSocketEvents() {
    const auto events = events_->Enum();
    if (events.Has(FD_CONNECT)) {
        // A failed connect is recorded, the host is told and a connect command is queued.
        if (const int error = events.Error(FD_CONNECT_BIT); error != 0) {
            const HRESULT hr = Failed(WsaResult(error), u"ListenProcess", u"FD_CONNECT error.");
            Fatal(hr, u"OutboundLink::ListenProcess()");
            Queue({UNKNOWN_MESSAGE_TYPE, ClientCommandKind::connect, nullptr});
            return;
        }
        // If the authentication text cannot be sent, the new socket is closed and the failure is
        // fatal.
        if (const HRESULT hr = SendAuthentication(); FAILED(hr)) {
            reports_.Error(hr, u"ListenProcess",
                           u"[FD_CONNECT_BIT] send(Authentication Message String) error.");
            debug::Output(u"OutboundLink::ListenProcess([FD_CONNECT_BIT]) {close}");
            CloseSocket();
            last_error_ = hr;
            state_id_ = 5;
            Fatal(hr, u"OutboundLink::ListenProcess()");
            return;
        }
        Connected();
    }
    if (events.Has(FD_WRITE)) {
        if (const int error = events.Error(FD_WRITE_BIT); error != 0) {
            Failed(WsaResult(error), u"ListenProcess", u"FD_WRITE error.");
            return;
        }
        // FD_WRITE with nothing pending just stops watching for room.
        if (send_pending_)
            WriteRest(u"ListenProcess", false);
        else
            interest_ = FD_READ | FD_CLOSE;
    }
    if (events.Has(FD_READ) && socket_) {
        if (const int error = events.Error(FD_READ_BIT); error != 0) {
            Failed(WsaResult(error), u"ListenProcess", u"FD_READ error.");
            return;
        }
        // When nothing is there to read yet, the rest of this call is skipped.
        if (ReadStep(false) == WsaResult(WSAEWOULDBLOCK))
            return;
    }
    if (events.Has(FD_CLOSE) && socket_) {
        // What the peer sent before it closed is handed on first.
        while (socket_ && SUCCEEDED(last_error_.load()) && ReadStep(false) == S_OK) {
        }
        debug::Output(u"OutboundLink::ListenProcess([FD_CLOSE]) {close}");
        // The state is taken before closing, so only the close of an online connection (state 3)
        // is reported as an error. The host is told in every case.
        const LONG before = state_id_;
        CloseSocket();
        interest_ = 0;
        // Everything in flight is dropped: the pending text and the partial read. The recorded
        // error keeps Pass from taking further commands or socket events.
        last_error_ = kRemoteClosed;
        send_pending_ = false;
        pending_.clear();
        framer_.Reset();
        if (before == 3)
            reports_.Error(kRemoteClosed, u"ListenProcess",
                           u"ONLINE_LISTENER_STATE Remote site closed the socket.");
        state_id_ = 5;
        Fatal(kRemoteClosed, u"OutboundLink::ListenProcess(FD_CLOSE)");
    }
}

// One receive. S_OK when bytes came, S_FALSE when the peer has nothing more (0 bytes),
// HRESULT_FROM_WIN32(WSAEWOULDBLOCK) when nothing is there yet, or the failure.
HRESULT ClientCore::ReadStep(bool from_timeout) {
    // Reads into the framer's free window. Advance then says whether a whole message is in, an
    // error was found, or more is needed.
    const std::u16string_view function = from_timeout ? u"TCPTimeout" : u"ListenProcess";
    const auto window = framer_.Window();
    const auto r = sync::Recv(socket_.get(), window.data(), static_cast<int>(window.size()));
    if (!r.ok()) {
        if (r.error == WSAEWOULDBLOCK) {
            if (from_timeout)
                reports_.Trace(function, u"FD_READ WSAEWOULDBLOCK.");
            return WsaResult(WSAEWOULDBLOCK);
        }
        // A lack of buffers is tolerated only from the time-out step, and from a socket event it
        // fails.
        if (r.error == WSAENOBUFS && from_timeout) {
            reports_.Warning(WsaResult(r.error), function, u"recv <WSAENOBUFS> error.");
            return WsaResult(WSAEWOULDBLOCK);
        }
        return Failed(WsaResult(r.error), function, u"recv error.");
    }
    const auto step = framer_.Advance(r.value, *settings_.codec.Get());
    reports_.TraceF(function, u"Read: m_dDataBytesToRead=%d, m_dDataReadBytes=%d", framer_.ToRead(),
                    framer_.ReadBytes());
    // An E_FAIL framing error from a socket event is sent to the host at once. From the time-out
    // step, or for other errors, it is only recorded through Failed, and the caller decides what
    // follows.
    if (step.step == ReceiveFramer::Step::error) {
        framer_.Reset();
        if (step.hr != E_FAIL)
            return Failed(step.hr, function, step.report);
        if (!from_timeout) {
            last_error_ = E_FAIL;
            state_id_ = 5;
            interest_ = 0;
            Fatal(E_FAIL, u"OutboundLink::ListenProcess(m_dDataBytesToRead) <= 0)");
            reports_.Error(E_FAIL, function, step.report);
            return E_FAIL;
        }
        return Failed(E_FAIL, function, u"ComputeMessageLen: Illegal message format.");
    }
    // A complete message is parsed and handed on before the framer is reset for the next one.
    if (step.step == ReceiveFramer::Step::message) {
        TCPReply(framer_.Text());
        framer_.Reset();
    }
    // A zero-byte receive returns S_FALSE, which ends the drain loop on FD_CLOSE.
    return r.value > 0 ? S_OK : S_FALSE;
}

// A parse failure is reported and the bytes are dropped, and the connection stays up.
void ClientCore::TCPReply(std::string_view bytes) {
    reports_.TraceF(u"TCPReply", u"%S", fix::MaskSecrets(bytes));
    ComPtr<ISMessage> message;
    if (const HRESULT hr =
            settings_.codec->Parse(Bstr(text::Widen(bytes)).Get(), SERVER_SIDE, message.Put());
        FAILED(hr)) {
        reports_.Error(hr, u"TCPReply", u"IProtocol::Parse error.");
        return;
    }
    // The host routes by these: a received message always counts as sent by this listener.
    const auto stamp = [&](const char16_t* name, FieldID id, const std::u16string& value,
                           std::u16string_view report) {
        Variant v(value);
        const HRESULT hr =
            message->SetField(Bstr(name).Get(), id, STRING_FIELD_TYPE, ISMessage::kAppendPosition,
                              static_cast<LONG>(value.size()), &v);
        if (FAILED(hr))
            reports_.Error(hr, u"TCPReply", report);
        return SUCCEEDED(hr);
    };
    if (!stamp(u"SenderCompID", SenderCompID, settings_.comp_id,
               u"ISMessage::SetField(SenderCompID) error.") ||
        !stamp(u"SenderSubID", SenderSubID, settings_.sub_id,
               u"ISMessage::SetField(SenderSubID) error.")) {
        // A reply whose sender fields cannot be set is terminated here and never reaches the host.
        message->Terminate();
        return;
    }
    // Detached so the reference passes to the host, either now on this thread or later through a
    // deliver command when queue_replies is set.
    ISMessage* handed = message.Detach();
    if (settings_.queue_replies != 0) {
        Queue({UNKNOWN_MESSAGE_TYPE, ClientCommandKind::deliver, handed});
        return;
    }
    hook_->NewMessages(1, &handed);
}

// A recorded error is returned, which Pass treats as fatal. For example, after a remote close the
// next quiet interval ends the thread. Each interval retries at most one write or one read.
HRESULT ClientCore::TimeoutStep() {
    if (const HRESULT last = last_error_; FAILED(last))
        return last;
    // Nothing can be read or written before the connection is made.
    if (!connected_)
        return S_OK;
    if (send_pending_)
        return WriteRest(u"TCPTimeout", true);
    // A partial message, or a framer in its header phase, gets one read. Nothing there yet, or a
    // zero-byte read, counts as success.
    if (framer_.InProgress() || framer_.HeaderPhase()) {
        const HRESULT hr = ReadStep(true);
        return hr == WsaResult(WSAEWOULDBLOCK) || hr == S_FALSE ? S_OK : hr;
    }
    // When connected and idle, only read and close are watched again.
    interest_ = FD_READ | FD_CLOSE;
    return S_OK;
}

} // namespace mvr::listeners
