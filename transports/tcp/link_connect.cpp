// One connect attempt of the socket thread: the settings, the two sockets, and the
// control connection to the exchange.
#include "interfaces/gateway_errors.h"
#include "interfaces/mct_results.h"
#include "transports/tcp/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>

#include <memory>

namespace mvr4::server::rare {
namespace {

// Its result is ignored, so a failed keep-alive or no-delay option does not stop the connect
// attempt, unlike the reuse and linger options.
void SetOption(SOCKET s, int level, int name, int value) {
    ::setsockopt(s, level, name, &value, sizeof value);
}

// 0 or the socket error.
int SetLingerOff(SOCKET s) {
    const linger value{1, 0}; // a close resets the connection at once
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0
               ? 0
               : mvr::sync::WsaErrorFromErrno(errno);
}

// Binds s to address and port, with the port in network order, and returns 0 or the mapped errno
// that OpenSockets hands to FailConnect.
int Bind(SOCKET s, const in_addr& address, std::uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0
               ? 0
               : mvr::sync::WsaErrorFromErrno(errno);
}

// A dotted IPv4 address; the broadcast address is no server.
bool ParseDotted(const std::string& text, in_addr& out) {
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1 && out.s_addr != INADDR_NONE;
}

} // namespace

// Reads every name in kSettingNames from the sink for this cid and stops at the first failing
// get_property with its HRESULT. The table order must match the indexes below: local address, data
// port, control port, remote address, host, remote port.
HRESULT Link::ReadSettings(IMCTService& sink, LinkSettings& out) {
    std::u16string values[std::size(kSettingNames)];
    for (std::size_t i = 0; i < std::size(kSettingNames); ++i) {
        const mvr::Bstr name(kSettingNames[i]);
        mvr::Bstr value;
        if (const HRESULT hr = sink.get_property(cid_, name.Get(), value.Put()); FAILED(hr))
            return hr;
        values[i] = value.Str();
    }
    const auto local = ParseAddressText(values[0]);
    const auto data_port = ParsePort(values[1]);
    const auto control_port = ParsePort(values[2]);
    const auto remote = ParseAddressText(values[3]);
    const auto host = ParseAddressText(values[4]);
    const auto remote_port = ParsePort(values[5]);
    // An address that does not parse gives MCT_E_BAD_PORT just as a port does; out is written only
    // after all six parsed.
    if (!local || !data_port || !control_port || !remote || !host || !remote_port)
        return MCT_E_BAD_PORT;
    out = {*local, *data_port, *control_port, *remote, *host, *remote_port};
    return S_OK;
}

// Fills remote_ for the control connect. A non-empty remote_address must be dotted and is used
// without a lookup; only when it is empty is remote_host resolved, IPv4 stream only, and the first
// address taken.
HRESULT Link::ResolveRemote(const LinkSettings& settings) {
    // Cleared first so that no address from an earlier attempt survives a failure below.
    remote_ = {};
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(settings.remote_control_port);
    if (!settings.remote_address.empty()) {
        if (!ParseDotted(settings.remote_address, remote_.sin_addr)) {
            Trace(u"MCT::Connect(CID=%d, [Illegal Server Address <%S>, ERROR_STATE])", Cid(),
                  settings.remote_address);
            state_.store(ERROR_STATE);
            return mvr::HresultFromSystemError(WSAEINVAL);
        }
        return S_OK;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(settings.remote_host.c_str(), nullptr, &hints, &found);
        rc != 0 || !found) {
        const HRESULT hr = mvr::HresultFromSystemError(mvr::sync::WsaErrorFromGai(rc));
        Trace(u"MCT::Reconnect(CID=%d, [gethostbyname error 0x%lx])", Cid(),
              static_cast<unsigned long>(hr));
        // When the mapped code is no failure, for instance rc is 0 but the list is empty,
        // WSAHOST_NOT_FOUND is returned so that Connect still fails.
        return FAILED(hr) ? hr : mvr::HresultFromSystemError(WSAHOST_NOT_FOUND);
    }
    // Frees the list on return, after the address has been copied into remote_; the AF_INET hint
    // is what lets the cast to sockaddr_in hold.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    remote_.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    return S_OK;
}

// Common exit of a failed attempt: CloseSockets closes both sides and abandons queued frames, then
// ERROR_STATE is set and wsa_error returned as an HRESULT.
HRESULT Link::FailConnect(int wsa_error) {
    CloseSockets();
    state_.store(ERROR_STATE);
    return mvr::HresultFromSystemError(wsa_error);
}

// Listens with backlog 0. On failure only last_error_ holds the cause, which callers read back
// from its low 16 bits; data_listening_ stays false, and DataStep accepts only while it is true.
bool Link::StartListening() {
    if (const int err = mvr::sync::Listen(data_.socket.get(), 0); err != 0) {
        last_error_ = mvr::HresultFromSystemError(err);
        return false;
    }
    data_listening_ = true;
    return true;
}

// Works in a fixed order: check the local address, open control then data, set options, bind both
// to one local address with their own ports, then create an event object per side. Each failure
// leaves through FailConnect, which closes whatever was opened.
HRESULT Link::OpenSockets(const LinkSettings& settings) {
    in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    if (!settings.local_address.empty() && !ParseDotted(settings.local_address, local)) {
        Trace(u"MCT::Connect(CID=%d, [Illegal Local Address <%S>, ERROR_STATE])", Cid(),
              settings.local_address);
        return FailConnect(WSAEINVAL);
    }
    auto opened = mvr::sync::OpenSocket(AF_INET);
    if (!opened.ok()) {
        Trace(u"MCT::Connect(CID=%d, [Cannot create control socket, ERROR_STATE])", Cid());
        return FailConnect(opened.error);
    }
    control_.socket.reset(opened.value);
    opened = mvr::sync::OpenSocket(AF_INET);
    if (!opened.ok()) {
        Trace(u"MCT::Connect(CID=%d, [Cannot create data soccket, ERROR_STATE])", Cid());
        return FailConnect(opened.error);
    }
    data_.socket.reset(opened.value);
    const SOCKET c = control_.socket.get();
    const SOCKET d = data_.socket.get();
    control_open_.store(true);
    data_open_.store(true);

    for (const SOCKET s : {d, c}) {
        SetOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
        SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    }
    const int reuse = 1;
    // Only the data socket, which later listens on the fixed data port, gets SO_REUSEADDR, and
    // failing to set it ends the attempt.
    if (::setsockopt(d, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        Trace(u"MCT::Connect(CID=%d, [Cannot setsockopt(SO_REUSEADDR) soccket, ERROR_STATE])",
              Cid());
        return FailConnect(mvr::sync::WsaErrorFromErrno(errno));
    }
    if (const int err = SetLingerOff(c); err != 0) {
        Trace(u"MCT::Connect(CID=%d, [Cannot setsockopt(SO_LINGER) (control) soccket, "
              u"ERROR_STATE])",
              Cid());
        return FailConnect(err);
    }
    if (const int err = SetLingerOff(d); err != 0) {
        Trace(u"MCT::Connect(CID=%d, [Cannot setsockopt(SO_LINGER) (data) soccket, ERROR_STATE])",
              Cid());
        return FailConnect(err);
    }
    if (const int err = Bind(c, local, settings.control_port); err != 0) {
        Trace(u"MCT::Connect(CID=%d, [bind (control) problem <0x%lx>, ERROR_STATE])", Cid(),
              static_cast<unsigned long>(mvr::HresultFromSystemError(err)));
        return FailConnect(err);
    }
    if (const int err = Bind(d, local, settings.data_port); err != 0) {
        Trace(u"MCT::Connect(CID=%d, [bind (data) problem <0x%lx>, ERROR_STATE])", Cid(),
              static_cast<unsigned long>(mvr::HresultFromSystemError(err)));
        return FailConnect(err);
    }
    int err = 0;
    control_.events = mvr::sync::SocketEvents::Create(&err);
    if (!control_.events) {
        Trace(u"MCT::Connect(CID=%d, [WSACreateEvent (control) error <0x%lx>, ERROR_STATE])", Cid(),
              static_cast<unsigned long>(mvr::HresultFromSystemError(err)));
        return FailConnect(err);
    }
    data_.events = mvr::sync::SocketEvents::Create(&err);
    if (!data_.events) {
        Trace(u"MCT::Connect(CID=%d, [WSACreateEvent (data) error <0x%lx>, ERROR_STATE])", Cid(),
              static_cast<unsigned long>(mvr::HresultFromSystemError(err)));
        return FailConnect(err);
    }
    return S_OK;
}

HRESULT Link::Connect() {
    Trace(u"MCT::Connect(CID=%d)", Cid());
    if (state_.load() == CLOSING_STATE)
        return S_OK;
    // Counted before anything else, so failed attempts add up until AcceptData resets attempts_ to
    // 0. Were kMaxConnectAttempts 3, a fourth call with no line up in between returns
    // KOV_E_CONNECT_ATTEMPTS.
    if (++attempts_ > kMaxConnectAttempts)
        return KOV_E_CONNECT_ATTEMPTS;
    const auto sink = Sink();
    if (!sink)
        return KOV_E_ILLEGAL_STATE;
    LinkSettings settings;
    if (const HRESULT hr = ReadSettings(*sink, settings); FAILED(hr))
        return hr;
    // The previous line's sockets, queued frames and read state go before the resolve, so even a
    // resolve failure leaves nothing of it.
    CloseSockets();
    if (const HRESULT hr = ResolveRemote(settings); FAILED(hr))
        return hr;
    if (const HRESULT hr = OpenSockets(settings); FAILED(hr))
        return hr;

    Trace(u"MCT::Connect(CID=%d, [DataEvents = FD_CLOSE])", Cid());
    data_.interest = FD_CLOSE;
    const int rc = mvr::sync::Connect(control_.socket.get(),
                                      reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
    // rc is 0 for an immediate connect and WSAEWOULDBLOCK when ControlStep must finish it on
    // FD_CONNECT; any other code is an error.
    if (rc == 0) {
        EnterPhase(Phase::awaiting_data);
        Trace(u"MCT::Connect(CID=%d, [DataEvents = FD_ACCEPT | FD_CLOSE])", Cid());
        control_.interest = FD_READ | FD_CLOSE;
        data_.interest = FD_ACCEPT | FD_CLOSE;
        if (!StartListening()) {
            Trace(u"MCT::Connect(CID=%d, [listen (data) error: %d, ERROR_STATE])", Cid(),
                  static_cast<int>(last_error_ & 0xFFFF));
            // The listen error is taken back from the low 16 bits of the HRESULT that
            // StartListening left in last_error_.
            return FailConnect(static_cast<int>(last_error_ & 0xFFFF));
        }
    } else if (rc == WSAEWOULDBLOCK) {
        EnterPhase(Phase::connecting);
        Trace(u"MCT::Connect(CID=%d, [DataEvents = FD_CLOSE])", Cid());
        control_.interest = FD_CONNECT | FD_CLOSE;
    } else {
        connect_error_.store(mvr::HresultFromSystemError(rc));
        Trace(u"MCT::Connect(CID=%d, [connect (control) error: %d, ERROR_STATE])", Cid(), rc);
        return FailConnect(rc);
    }
    // Both success paths end in INIT_STATE; READY_STATE is set by AcceptData once the exchange
    // opens the data line.
    state_.store(INIT_STATE);
    Trace(u"MCT::Connect(CID=%d, [INIT_STATE])", Cid());
    Trace(u"MCT::Connect(End  CID=%d)", Cid());
    return S_OK;
}

} // namespace mvr4::server::rare
