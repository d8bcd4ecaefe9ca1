// InboundLink's network thread: its event loop, the session's connection (reading,
// handing on, its Logout exchange and its end) and the listening socket.
#include "components/codec-fix/secret_mask.h"
#include "components/listeners/server_listener.h"
#include "components/listeners/socket_options.h"
#include "platform/com/guarded.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <array>
#include <netinet/tcp.h>
#include <thread>

namespace mvr::listeners {

namespace {

// Milliseconds from `now` to `when`, 0 once it has passed.
DWORD MillisUntil(Clock::time_point now, Clock::time_point when) {
    if (when <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
}

// Runs `read`; should it throw, `hand` first passes on what it had framed, which the host
// would have had before the failure.
template <typename Read, typename Hand> void ReadingBurst(Read&& read, Hand&& hand) {
    try {
        read();
    } catch (...) {
        hand();
        throw;
    }
}

} // namespace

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
    // A stop that did not wait for the thread left the sockets to it.
    if (stop_)
        TCPDisconnect();
    SayHeldBack(true);
    reports_.Trace(u"_ListenProcess", u"End ...");
    // Commands nobody will run get an answer, and the callers have the listener back.
    const std::lock_guard lock(command_mutex_);
    for (auto& command : commands_)
        command->done.set_value(E_ABORT);
    commands_.clear();
    thread_.Done();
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
        const HRESULT hr = Guarded([&] { return RunCommand(command->kind); });
        command->done.set_value(hr);
    }
}

bool ServerCore::CommandWaiting() {
    const std::lock_guard lock(command_mutex_);
    return !commands_.empty();
}

HRESULT ServerCore::ListenPass() {
    const DWORD timeout = timeout_ms_;
    for (;;) {
        if (stop_) {
            last_error_ = S_OK;
            return S_OK;
        }
        RunCommands();
        SayHeldBack();
        switch (conn_state_.load()) {
        case IDLE_LISTENER_STATE:
            wake_.Wait(HeldBackDueIn(timeout_ms_));
            continue;
        case ERROR_LISTENER_STATE:
            return last_error_;
        default:
            break;
        }
        const auto now = Clock::now();
        if (const HRESULT hr = SessionUpkeep(now); FAILED(hr))
            return hr;
        ExpirePending(now);
        if (const HRESULT hr = PromoteLogon(); FAILED(hr))
            return hr;
        const int state = conn_state_;
        if (state == IDLE_LISTENER_STATE || state == ERROR_LISTENER_STATE)
            continue;
        const HRESULT hr = Guarded([&] { return WaitAndHandle(WaitBound(timeout, now)); });
        if (hr == DISP_E_EXCEPTION) {
            reports_.Error(DISP_E_EXCEPTION, u"ListenProcess", u"Exception error.");
            conn_state_ = ERROR_LISTENER_STATE;
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
    }
}

// The wait ends by the next deadline: a Logon or Logout that runs out of time.
DWORD ServerCore::WaitBound(DWORD timeout, Clock::time_point now) const {
    const auto logon_bound = std::chrono::milliseconds(settings_.logon_timeout_ms);
    DWORD bound = HeldBackDueIn(timeout);
    for (const auto& p : pending_)
        bound = std::min(bound, MillisUntil(now, p->accepted + logon_bound));
    if (conn_state_ == CONNECTED_LISTENER_STATE)
        bound = std::min(bound, MillisUntil(now, session_.accepted + logon_bound));
    if (logout_ != Logout::none)
        bound = std::min(bound, MillisUntil(now, logout_until_.load()));
    if (accept_pause_until_ > now)
        bound = std::min(bound, MillisUntil(now, accept_pause_until_));
    if (listen_ && !RoomForNewcomer(now))
        bound = std::min(bound, MillisUntil(now, NextToGiveWay(PendingViews())));
    return bound;
}

// One wait on everything the state watches, then what it found: the session first, the
// connections that have not logged on next, and at most one new connection last, so that
// a stream of connects never keeps a sent Logon from being read.
HRESULT ServerCore::WaitAndHandle(DWORD timeout) {
    std::vector<sync::Waitable*> objects{&wake_};
    const auto select = [&](sync::SocketEvents& events, SOCKET s, long mask) {
        if (const int error = events.Select(s, mask); error != 0)
            return WsaResult(error);
        objects.push_back(&events);
        return S_OK;
    };
    HRESULT hr = S_OK;
    const int state = conn_state_;
    if (session_.socket) {
        // Nothing is read from a connection whose Logon is with the host, nor after the
        // client's Logout: only its end is watched.
        const bool reading = state == ONLINE_LISTENER_STATE && logout_ != Logout::client;
        hr = select(*events_, session_.socket.get(), reading ? FD_READ | FD_CLOSE : FD_CLOSE);
    }
    for (const auto& p : pending_) {
        if (SUCCEEDED(hr))
            hr = select(*p->events, p->socket.get(), p->logon ? FD_CLOSE : FD_READ | FD_CLOSE);
    }
    // A newcomer waits in the kernel's queue while every connection held is too new to
    // give way.
    const auto now = Clock::now();
    const bool accepting = listen_ && now >= accept_pause_until_ && RoomForNewcomer(now);
    if (SUCCEEDED(hr) && accepting)
        hr = select(*listen_events_, listen_.get(), FD_ACCEPT);
    if (FAILED(hr)) {
        reports_.TraceF(u"ListenProcess", u"WSAEventSelect error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"WSAEventSelect error.");
        return hr;
    }
    const DWORD wait = sync::WaitForMultiple(objects, timeout);
    if (wait == WAIT_TIMEOUT || wait == WAIT_FAILED || wait == WAIT_OBJECT_0)
        return S_OK;
    if (session_.socket) {
        const auto events = events_->Enum();
        if (events.events != 0)
            if (const HRESULT failed = HandleSessionEvents(events); FAILED(failed))
                return failed;
    }
    HandlePending();
    if (accepting && listen_ && conn_state_ != ONLINE_LISTENER_STATE) {
        const auto events = listen_events_->Enum();
        if (events.Has(FD_ACCEPT))
            return HandleAccept(events, Clock::now());
    }
    return S_OK;
}

HRESULT ServerCore::HandleSessionEvents(const sync::NetworkEvents& events) {
    const unsigned generation = generation_;
    if (events.Has(FD_READ) && conn_state_ == ONLINE_LISTENER_STATE) {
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

// The peer has closed: what an online peer sent before is read and handed on first.
HRESULT ServerCore::HandleClose() {
    const unsigned generation = generation_;
    const bool reading = conn_state_ == ONLINE_LISTENER_STATE && logout_ != Logout::client;
    Burst burst;
    ReadingBurst(
        [&] {
            for (bool more = reading; more && generation == generation_;) {
                if (const HRESULT hr = ReadOnce(&more, burst); FAILED(hr))
                    break;
            }
        },
        [&] { HandBurst(burst); });
    HandBurst(burst);
    if (generation != generation_)
        return S_OK;
    const int state = conn_state_;
    if (state == CONNECTED_LISTENER_STATE || state == ONLINE_LISTENER_STATE)
        reports_.Warning(last_error_, u"ListenProcess",
                         u"ONLINE_LISTENER_STATE Remote site closed the socket.");
    last_error_ = S_OK;
    if (const HRESULT hr = CloseSession(); FAILED(hr)) {
        conn_state_ = ERROR_LISTENER_STATE;
        Fatal(hr,
              u"InboundLink::ListenProcess(Error calling TCPAccept() while handling FD_CLOSE.)");
        reports_.Trace(u"ListenProcess", u"Error calling TCPAccept() while handling FD_CLOSE.");
    }
    return S_OK;
}

// Receives while the socket has bytes, up to a bound, so that a burst is not read one
// readiness report (and one wait) per piece. A flooding peer never holds the thread away
// from its commands: the bound ends the reading, and so does a command that waits, after
// the receive it came in (at least one receive is made, which asks for the next readiness
// report), and the stop, at once. A Logout from the client stops the reading: nothing after
// it is taken. What the pass framed goes to the host in one call, so that a burst costs the
// host one hand-over, not one per message; what was framed before a failure still goes.
HRESULT ServerCore::ReadAvailable(unsigned generation) {
    constexpr int kReceivesPerReport = 64;
    Burst burst;
    HRESULT hr = S_OK;
    ReadingBurst(
        [&] {
            bool more = true;
            for (int i = 0;
                 i < kReceivesPerReport && more && SUCCEEDED(hr) && generation == generation_ &&
                 logout_ != Logout::client && (i == 0 || !CommandWaiting());
                 ++i)
                hr = ReadOnce(&more, burst);
        },
        [&] { HandBurst(burst); });
    const HRESULT handed = HandBurst(burst);
    return FAILED(hr) ? hr : handed;
}

// One receive on the session, into the receive buffer, and every whole message in it
// framed into the burst; *got_bytes says whether anything was received or taken. The
// framing stops where reading must: a failure, the session's end, the client's Logout, the
// listener's stop (what the host was not handed, the client sends again in its next session).
HRESULT ServerCore::ReadOnce(bool* got_bytes, Burst& burst) {
    reports_.Trace(u"TCPNewReply", u"Start ...");
    if (got_bytes)
        *got_bytes = false;
    if (stop_)
        return S_OK;
    bool received = false;
    if (inbox_.Empty()) {
        const auto space = inbox_.Space();
        const auto result =
            sync::Recv(session_.socket.get(), space.data(), static_cast<int>(space.size()));
        if (!result.ok()) {
            if (result.error == WSAEWOULDBLOCK) {
                reports_.Trace(u"TCPNewReply", u"FD_READ WSAEWOULDBLOCK.");
                return S_OK;
            }
            const HRESULT hr = WsaResult(result.error);
            reports_.Error(hr, u"TCPNewReply", u"recv error.");
            return hr;
        }
        inbox_.Filled(static_cast<std::size_t>(result.value));
        inbox_time_ = Clock::now();
        received = result.value > 0;
    }
    const unsigned generation = generation_;
    bool taken = false;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr) && !inbox_.Empty() && generation == generation_ &&
           logout_ != Logout::client && !stop_) {
        hr = FrameNext(burst);
        taken = true;
    }
    if (got_bytes)
        *got_bytes = received || taken;
    reports_.Trace(u"TCPNewReply", u"End ...");
    return hr;
}

HRESULT ServerCore::FrameNext(Burst& burst) {
    ReceiveFramer& framer = *framer_;
    if (framer.HeaderPhase() && framer.ReadBytes() == 0)
        arrival_ = inbox_time_;
    const std::size_t n = inbox_.MoveInto(framer.Window());
    const auto step = framer.Advance(static_cast<int>(n), *settings_.codec.Get());
    if (step.step == ReceiveFramer::Step::error) {
        ReportRefusal('f', step.hr, u"TCPNewReply", step.report);
        framer.Reset();
        return step.hr;
    }
    if (step.step != ReceiveFramer::Step::message)
        return S_OK;
    const HRESULT hr = HandMessage(burst);
    // The session may have ended (and its framer gone with it) during a hand-over.
    if (framer_)
        framer_->Reset();
    return hr;
}

HRESULT ServerCore::ParseText(std::string_view bytes, ComPtr<ISMessage>& out, Severity failure) {
    const Bstr text(text::Widen(bytes));
    reports_.TraceF(u"TCPNewReply", u"Message: %S", fix::MaskSecrets(bytes));
    const HRESULT hr = any_kind_ ? any_kind_->ParseAnyKind(text.Get(), CLIENT_SIDE, out.Put())
                                 : settings_.codec->Parse(text.Get(), CLIENT_SIDE, out.Put());
    if (FAILED(hr)) {
        if (failure == ERROR_SEVERITY)
            ReportRefusal('p', hr, u"TCPNewReply", u"IProtocol::Parse() error.");
        else
            reports_.Trace(u"TCPNewReply", u"IProtocol::Parse() error.");
        return hr;
    }
    return S_OK;
}

// A whole message of the online session.
HRESULT ServerCore::HandMessage(Burst& burst) {
    const auto parse_start = Clock::now();
    ComPtr<ISMessage> message;
    if (const HRESULT hr = ParseText(framer_->Text(), message, ERROR_SEVERITY); FAILED(hr))
        return hr;
    const auto parse_time = Clock::now() - parse_start;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    message->get_Type(&type);
    // A message under another's name goes to the trader, which refuses it and ends the
    // session. A Logon under another's name, or with another than the trader, must not even
    // start one; nor may a message signed as the trader itself be handed on, which the host
    // would route past the trader: the line ends.
    const bool poses = PosesAsAnother(message.Get());
    const bool elsewhere = type == LOGON_MESSAGE_TYPE && AddressedElsewhere(message.Get());
    if ((poses && (type == LOGON_MESSAGE_TYPE || SignsAsTrader(message.Get()))) || elsewhere) {
        message->Terminate();
        ReportRefusal('a', E_ACCESSDENIED, u"TCPNewReply",
                      poses ? u"SenderCompID differs from the listener's CompID: message refused."
                            : u"TargetCompID is not the trader's CompID: Logon refused.");
        return E_ACCESSDENIED;
    }
    if (type != LOGOUT_MESSAGE_TYPE) {
        burst.push_back(Framed{std::move(message), parse_time, arrival_});
        return burst.size() < kBurstLimit ? S_OK : HandBurst(burst);
    }
    // The Logout exchange begins once the host has what came before the Logout; a session
    // that ended meanwhile never reads it.
    const unsigned before = generation_;
    if (const HRESULT hr = HandBurst(burst); FAILED(hr) || before != generation_)
        return hr;
    bool answered = false;
    {
        const std::lock_guard lock(socket_mutex_);
        answered = !BeginLogout(Logout::client);
    }
    const unsigned generation = generation_;
    const HRESULT hr = HandToHost(std::move(message), parse_time, arrival_);
    // The client's answer to our Logout ends the exchange, and the line with it.
    if (answered && generation == generation_)
        close_session_ = true;
    return hr;
}

HRESULT ServerCore::HandToHost(ComPtr<ISMessage> message, Clock::duration parse_time,
                               Clock::time_point arrival) {
    Burst one;
    one.push_back(Framed{std::move(message), parse_time, arrival});
    return HandBurst(one);
}

HRESULT ServerCore::HandBurst(Burst& burst) {
    if (burst.empty())
        return S_OK;
    // Ownership passes to the host with the call; Parse's references are the ones handed on.
    std::array<ISMessage*, kBurstLimit> handed{};
    const std::size_t count = std::min(burst.size(), kBurstLimit);
    for (std::size_t i = 0; i < count; ++i)
        handed[i] = burst[i].message.Detach();
    // The answers the host sends meanwhile leave in one send once the call returns.
    holding_sends_ = true;
    HRESULT hr = S_OK;
    try {
        hr = hook_->NewMessages(static_cast<INT>(count), handed.data());
    } catch (...) {
        holding_sends_ = false;
        SendHeld();
        throw;
    }
    holding_sends_ = false;
    // A failed send is the line's failure, reported and handled there.
    SendHeld();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const Framed& framed = burst[i];
        const unsigned received = ++received_;
        total_parse_ += framed.parse_time;
        total_latency_ += now - framed.arrival;
        reports_.TraceF(u"TCPNewReply",
                        u"STATISTICS[[Parse: %lld, Latency: %lld, Mean Parse: %lld, Mean Latency: "
                        u"%lld]]",
                        Micros(framed.parse_time), Micros(now - framed.arrival),
                        Micros(total_parse_) / received, Micros(total_latency_) / received);
    }
    burst.clear();
    return hr;
}

// What ends the session without a network event: a Logout exchange that is over or has
// run out of time, and a Logon the trader has not answered in time. Once the session is
// online it owns the port: the listening socket and the connections without a Logon go.
HRESULT ServerCore::SessionUpkeep(Clock::time_point now) {
    if (!session_.socket)
        return S_OK;
    if (close_session_)
        return CloseSession();
    if (logout_ != Logout::none && now >= logout_until_.load()) {
        reports_.Warning(
            S_OK, u"ListenProcess",
            text::FormatW(u"The Logout exchange with %S did not end within %d ms: "
                          u"connection closed.",
                          session_.peer,
                          static_cast<int>(std::chrono::milliseconds(kLogoutAnswerBound).count())));
        return CloseSession();
    }
    if (conn_state_ == CONNECTED_LISTENER_STATE &&
        now - session_.accepted >= std::chrono::milliseconds(settings_.logon_timeout_ms)) {
        ReportEnd(PendingEnd::timed_out, session_.peer);
        return CloseSession();
    }
    if (conn_state_ == ONLINE_LISTENER_STATE && (listen_ || !pending_.empty())) {
        reports_.TraceF(u"ListenProcess",
                        u"%S logged on: the port closes and %d connection(s) without a Logon "
                        u"are closed.",
                        session_.peer, static_cast<int>(pending_.size()));
        CloseAllPending();
        listen_.reset();
    }
    return S_OK;
}

// Ends the session's connection, after what was sent on it has gone out.
void ServerCore::EndSession() {
    const std::lock_guard lock(socket_mutex_);
    if (session_.socket) {
        const int state = conn_state_;
        if (state == CONNECTED_LISTENER_STATE || state == ONLINE_LISTENER_STATE) {
            // What was held for the line goes before it closes, as it would have unheld.
            SendOutbox(state);
            DrainSendQueue(session_.socket.get(), timeout_ms_);
        }
        if (events_)
            events_->Select(session_.socket.get(), 0);
        ::shutdown(session_.socket.get(), SHUT_RDWR);
    }
    session_ = Session{};
    outbox_.clear();
    inbox_.Clear();
    ++generation_;
    logout_ = Logout::none;
    close_session_ = false;
    if (framer_)
        framer_->Reset();
    if (conn_state_ != ERROR_LISTENER_STATE)
        conn_state_ = listen_ ? LISTENING_LISTENER_STATE : IDLE_LISTENER_STATE;
}

// The session's connection ends and the listener is free for the next counterparty. When
// the port had closed for the session it listens again first, so that whoever sees the line
// close finds the port open.
HRESULT ServerCore::CloseSession() {
    HRESULT hr = S_OK;
    if (!listen_ && !stop_ && state_id_ == 2) {
        hr = TCPInit();
        if (SUCCEEDED(hr))
            hr = TCPListen();
    }
    reports_.Trace(u"TCPDisconnect", u"Start ...");
    EndSession();
    reports_.Trace(u"TCPDisconnect", u"End ...");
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

// A new listening socket; the connections without a Logon and the session are left as they
// are.
HRESULT ServerCore::TCPInit() {
    reports_.Trace(u"TCPInit", u"Start ...");
    listen_.reset();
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
    for (auto* events : {&listen_events_, &events_}) {
        if (*events)
            continue;
        int error = 0;
        *events = sync::SocketEvents::Create(&error);
        if (!*events)
            return fail(error, u"WSACreateEvent error.", u"InboundLink::TCPInit(WSACreateEvent)");
    }
    SetOption(s.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPInit", u"{TCP_NODELAY: after bind}");
    listen_ = std::move(s);
    if (!session_.socket)
        conn_state_ = LISTENING_LISTENER_STATE;
    reports_.Trace(u"TCPInit", u"End ...");
    return S_OK;
}

// The backlog takes every connection that comes while the thread is busy: the connections
// a listener holds are bounded by its own set, not by the kernel's queue.
HRESULT ServerCore::TCPListen() {
    reports_.Trace(u"TCPListen", u"Start ...");
    HRESULT hr = S_OK;
    if (const int error = sync::Listen(listen_.get(), SOMAXCONN); error != 0) {
        hr = WsaResult(error);
        Fail(hr, u"TCPListen", u"listen error.");
    }
    SetOption(listen_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    reports_.Trace(u"TCPListen", u"{TCP_NODELAY: after listen}");
    reports_.Trace(u"TCPListen", u"End ...");
    return hr;
}

HRESULT ServerCore::RunCommand(CommandKind kind) {
    switch (kind) {
    case CommandKind::reset:
        return TCPReset();
    case CommandKind::after_logout:
        return TCPReset(true);
    case CommandKind::disconnect:
        break;
    }
    return TCPDisconnect();
}

// The session's connection ends and the port listens. Connections that have not logged on
// stay, since they took no part in the session, and so does a listening socket already
// open: closing it would drop the connections waiting in its queue. After a Logout the
// session it ended is gone already; a newer one is not the one the reset is about.
HRESULT ServerCore::TCPReset(bool after_logout) {
    reports_.Trace(u"TCPReset", u"Start ...");
    if (stop_) {
        reports_.Trace(u"TCPReset", u"Listener is in termination phase...");
        return S_OK;
    }
    if (!after_logout || session_serial_ == logout_session_)
        EndSession();
    last_error_ = S_OK;
    HRESULT hr = S_OK;
    if (!listen_ && !stop_) {
        hr = TCPInit();
        if (SUCCEEDED(hr))
            hr = TCPListen();
    }
    reports_.Trace(u"TCPReset", u"End ...");
    return hr;
}

// Everything closes: the session, the connections without a Logon and the port.
HRESULT ServerCore::TCPDisconnect() {
    reports_.Trace(u"TCPDisconnect", u"Start ...");
    CloseAllPending();
    listen_.reset();
    EndSession();
    last_error_ = S_OK;
    conn_state_ = IDLE_LISTENER_STATE;
    reports_.Trace(u"TCPDisconnect", u"End ...");
    return S_OK;
}

} // namespace mvr::listeners
