// InboundLink's connections that have not logged on: accepting them into a bounded set,
// reading each one's first message, the Logon time-out, and handing the first whole Logon
// to the host when no other counterparty holds the session.
#include "components/listeners/peer_filter.h"
#include "components/listeners/pending_policy.h"
#include "components/listeners/server_listener.h"
#include "components/listeners/socket_options.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <algorithm>
#include <netinet/tcp.h>
#include <optional>

namespace mvr::listeners {

namespace {

// How long accepting pauses when the process has no descriptor or buffer left for another
// connection: the peers already held keep being served meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Failures of accept that concern only the connection it would have given (a peer that
// reset it while it waited in the queue): the next one is accepted as usual.
constexpr int kLostBeforeAccept[] = {WSAECONNABORTED, WSAECONNRESET, WSAENETDOWN,
                                     WSAENETUNREACH,  WSAEHOSTDOWN,  WSAEHOSTUNREACH,
                                     WSAENOPROTOOPT,  WSAEOPNOTSUPP, WSAEINTR};

bool LostBeforeAccept(int error) {
    return std::find(std::begin(kLostBeforeAccept), std::end(kLostBeforeAccept), error) !=
           std::end(kLostBeforeAccept);
}

struct EndText {
    std::u16string_view text; // printf-style, with the peer as %S
    Severity severity;
};
// By ServerCore::PendingEnd.
constexpr EndText kEndTexts[] = {
    {u"No Logon from %S was accepted in time: connection closed.", WARNING_SEVERITY},
    {u"Too many connections wait for their Logon: the one from %S gives way.", WARNING_SEVERITY},
    {u"The first message from %S is not a Logon: connection closed.", ERROR_SEVERITY},
    {u"The message from %S cannot be taken before its Logon: connection closed.", ERROR_SEVERITY},
    {u"No room for another connection (from %S): connection closed.", ERROR_SEVERITY},
    {u"%S closed before its Logon was accepted.", TRACE_SEVERITY},
};

std::string PeerText(const sockaddr_in& peer) {
    return DottedText(peer) + ":" + std::to_string(ntohs(peer.sin_port));
}

} // namespace

void ServerCore::ReportEnd(PendingEnd why, const std::string& peer) {
    const auto index = static_cast<std::size_t>(why);
    const char key = static_cast<char>(index);
    const Severity severity = kEndTexts[index].severity;
    const std::u16string text = text::FormatW(kEndTexts[index].text, peer);
    const auto report = severity == TRACE_SEVERITY
                            ? std::nullopt
                            : end_reports_.Admit(std::string_view(&key, 1), {},
                                                 {severity, S_FALSE, u"ListenProcess", text});
    if (report)
        WriteReport(*report);
    else
        reports_.Trace(u"ListenProcess", text);
}

HRESULT ServerCore::HandleAccept(const sync::NetworkEvents& events, Clock::time_point now) {
    if (const int error = events.Error(FD_ACCEPT_BIT); error != 0) {
        const HRESULT hr = WsaResult(error);
        reports_.TraceF(u"ListenProcess", u"FD_ACCEPT error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"FD_ACCEPT error.");
        return hr;
    }
    const HRESULT hr = TCPAccept(now);
    if (hr != S_OK && hr != S_FALSE && hr != WsaResult(WSAEWOULDBLOCK)) {
        reports_.TraceF(u"ListenProcess", u"TCPAccept() error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"TCPAccept() error.");
        return hr;
    }
    return S_OK;
}

HRESULT ServerCore::TCPAccept(Clock::time_point now) {
    reports_.Trace(u"TCPAccept", u"Start ...");
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const auto accepted = sync::Accept(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &size);
    if (!accepted.ok()) {
        const HRESULT hr = WsaResult(accepted.error);
        if (accepted.error == WSAEMFILE || accepted.error == WSAENOBUFS) {
            // Out of descriptors or memory: a refusal for the newcomer, not an end of service.
            accept_pause_until_ = now + kAcceptPause;
            ReportEnd(PendingEnd::no_room, "a new peer");
            return S_FALSE;
        }
        if (LostBeforeAccept(accepted.error)) {
            reports_.TraceF(u"TCPAccept", u"accept() error: 0x%x; the connection was lost.",
                            static_cast<unsigned>(hr));
            return S_FALSE;
        }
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
    Admit(std::move(s), PeerText(peer), now);
    reports_.Trace(u"TCPAccept", u"End ...");
    return hr;
}

std::vector<PendingView> ServerCore::PendingViews() const {
    std::vector<PendingView> views;
    views.reserve(pending_.size());
    for (const auto& p : pending_)
        views.push_back({p->received, p->accepted, static_cast<bool>(p->logon)});
    return views;
}

bool ServerCore::RoomForNewcomer(Clock::time_point now) const {
    return pending_.size() < settings_.max_pending ||
           GivesWay(PendingViews(), now) != pending_.size();
}

// Takes the connection into the set; when the set is full, the one that has shown least
// sign of logging on gives way. Connections are accepted only when there is room for them.
void ServerCore::Admit(sync::UniqueSocket s, std::string peer, Clock::time_point now) {
    if (pending_.size() >= settings_.max_pending) {
        const std::size_t gives_way = GivesWay(PendingViews(), now);
        if (gives_way == pending_.size()) {
            ReportEnd(PendingEnd::gave_way, peer);
            return;
        }
        EndPending(gives_way, PendingEnd::gave_way);
    }
    int error = 0;
    auto events = sync::SocketEvents::Create(&error);
    if (!events) {
        ReportEnd(PendingEnd::no_room, peer);
        return;
    }
    auto framer = std::make_unique<ReceiveFramer>();
    framer->Configure(settings_.header_size, settings_.header_included);
    reports_.TraceF(u"TCPAccept", u"%S connected; %d connection(s) wait for their Logon.", peer,
                    static_cast<int>(pending_.size() + 1));
    pending_.push_back(std::make_unique<PendingConnection>(
        std::move(s), std::move(events), std::move(framer), std::move(peer), now));
}

void ServerCore::HandlePending() {
    for (std::size_t i = 0; i < pending_.size();) {
        PendingConnection& p = *pending_[i];
        const auto events = p.events->Enum();
        std::optional<PendingEnd> end;
        if (events.Has(FD_READ))
            end = ReadPending(p);
        // Gone before its Logon went anywhere: nothing to tell the host.
        if (!end && events.Has(FD_CLOSE))
            end = PendingEnd::closed;
        if (end) {
            EndPending(i, *end);
            continue;
        }
        ++i;
    }
}

// Reads what the connection has, up to its first whole message, which must be a Logon under
// this listener's counterparty's name; the Logon then waits for the session. Why the
// connection is to be closed, or nothing.
std::optional<ServerCore::PendingEnd> ServerCore::ReadPending(PendingConnection& p) {
    constexpr int kStepsPerReport = 64;
    ReceiveFramer& framer = *p.framer;
    for (int i = 0; i < kStepsPerReport && !p.logon; ++i) {
        if (framer.HeaderPhase() && framer.ReadBytes() == 0)
            p.arrival = Clock::now();
        const auto window = framer.Window();
        const auto result =
            sync::Recv(p.socket.get(), window.data(), static_cast<int>(window.size()));
        if (!result.ok()) {
            if (result.error == WSAEWOULDBLOCK)
                return std::nullopt;
            return PendingEnd::closed;
        }
        if (result.value == 0)
            return std::nullopt; // its close follows
        p.received += static_cast<std::size_t>(result.value);
        const auto step = framer.Advance(result.value, *settings_.codec.Get());
        if (step.step == ReceiveFramer::Step::error) {
            reports_.Trace(u"TCPNewReply", step.report);
            return PendingEnd::refused;
        }
        if (step.step != ReceiveFramer::Step::message)
            continue;
        const auto parse_start = Clock::now();
        // Told by its type alone, what is no Logon is not even parsed.
        MessageType type = UNKNOWN_MESSAGE_TYPE;
        if (FAILED(settings_.codec->GetMessageType(Bstr(text::Widen(framer.Text())).Get(), &type)))
            return PendingEnd::refused;
        if (type != LOGON_MESSAGE_TYPE)
            return PendingEnd::not_logon;
        ComPtr<ISMessage> message;
        if (FAILED(ParseText(framer.Text(), message, TRACE_SEVERITY)))
            return PendingEnd::refused;
        p.parse_time = Clock::now() - parse_start;
        framer.Reset();
        // Nor may it start under another's name, or with another than the trader.
        if (PosesAsAnother(message.Get()) || AddressedElsewhere(message.Get())) {
            message->Terminate();
            return PendingEnd::refused;
        }
        p.logon = std::move(message);
        p.logon_at = Clock::now();
    }
    return std::nullopt;
}

void ServerCore::ExpirePending(Clock::time_point now) {
    const auto bound = std::chrono::milliseconds(settings_.logon_timeout_ms);
    for (std::size_t i = 0; i < pending_.size();) {
        if (now - pending_[i]->accepted >= bound) {
            EndPending(i, PendingEnd::timed_out);
            continue;
        }
        ++i;
    }
}

void ServerCore::EndPending(std::size_t index, PendingEnd why) {
    ReportEnd(why, pending_[index]->peer);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ServerCore::CloseAllPending() {
    pending_.clear();
}

// With no counterparty in the session, the connection whose Logon came first takes it: its
// Logon goes to the host, and the trader's answer goes to it.
HRESULT ServerCore::PromoteLogon() {
    if (conn_state_ != LISTENING_LISTENER_STATE)
        return S_OK;
    std::size_t first = pending_.size();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i]->logon &&
            (first == pending_.size() || pending_[i]->logon_at < pending_[first]->logon_at))
            first = i;
    }
    if (first == pending_.size())
        return S_OK;
    std::unique_ptr<PendingConnection> p = std::move(pending_[first]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(first));
    {
        const std::lock_guard lock(socket_mutex_);
        session_.socket = std::move(p->socket);
        session_.peer = std::move(p->peer);
        session_.accepted = p->accepted;
        events_ = std::move(p->events);
        framer_ = std::move(p->framer);
        inbox_.Clear();
        ++generation_;
        ++session_serial_;
        conn_state_ = CONNECTED_LISTENER_STATE;
    }
    last_error_ = S_OK;
    reports_.TraceF(u"TCPNewReply", u"The Logon from %S goes to the host.", session_.peer);
    const unsigned generation = generation_;
    const HRESULT hr = HandToHost(std::move(p->logon), p->parse_time, p->arrival);
    if (FAILED(hr) && generation == generation_) {
        reports_.TraceF(u"ListenProcess", u"FD_READ error: 0x%x", static_cast<unsigned>(hr));
        Fail(hr, u"ListenProcess", u"FD_READ error.");
        return hr;
    }
    return S_OK;
}

} // namespace mvr::listeners
