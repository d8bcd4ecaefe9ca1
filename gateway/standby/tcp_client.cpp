/*
 * Runs the standby's side of the link on one socket thread. Initialize queues a connect and
 * signals commands_ready_; the thread then connects from the configured client address and sends
 * the announcement built from the owner. After that it reads frames piece by piece into buffer_
 * and hands each whole one to the owner. The thread waits on the stop event, on commands only
 * between frames, and on socket events. A time-out retries a failed or stalled connect, polls a
 * half-read frame, and after enough silent time-outs drops the connection so that it is made anew.
 */
#include "gateway/standby/tcp_client.h"
#include "gateway/standby/link_errors.h"

#include "gateway/standby/link_settings.h"
#include "gateway/standby/link_start.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

namespace mvr4::server::backup {
namespace {

using mvr::sync::NetworkEvents;

constexpr HRESULT kConnectionClosed = MakeHresult(0x80072736);
constexpr std::size_t kFirstPiece = 4;
// The shortest wait for a connect before it is given up and made anew.
constexpr std::chrono::milliseconds kConnectBound{10000};

// A dotted address, or a host name resolved now (its first IPv4 address).
HRESULT ResolveServer(const std::string& name, in_addr* address) {
    // Only a name whose first character is a digit is parsed as dotted. One that does not parse
    // leaves INADDR_NONE and returns S_OK, and TCPConnect refuses it by that value. Any other name
    // goes to the resolver.
    if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
        if (inet_pton(AF_INET, name.c_str(), address) != 1)
            address->s_addr = INADDR_NONE;
        return S_OK;
    }
    // The hints limit the lookup to IPv4 stream addresses, so the first entry's ai_addr is a
    // sockaddr_in. Its address is copied out before the list is freed.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0 || !found)
        return HRESULT_FROM_WIN32(11001); // WSAHOST_NOT_FOUND
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return S_OK;
}

} // namespace

CTCP_Client::CTCP_Client(LinkOwner& owner, BackupReport& report) : owner_(owner), report_(report) {}

// Stops the socket thread before the members it touches go away.
CTCP_Client::~CTCP_Client() {
    Terminate();
}

// A running thread is stopped first, so a second call starts from scratch. PrepareLinkEnd fills
// settings_ and commands_ready_ and says whether the link is to start at all; when it is not, its
// result is returned unchanged.
HRESULT CTCP_Client::Initialize(HKEY service_key) {
    report_.Debug("CTCP_Client::Initialize(Start ...)");
    if (thread_.Running())
        Terminate();

    bool start = false;
    HRESULT hr =
        PrepareLinkEnd(service_key, kClientTexts, report_, &settings_, &commands_ready_, &start);
    if (!start)
        return hr;
    error_ = 0;
    state_ = kConnecting;
    idle_count_ = 0;
    idle_limit_ = kFirstIdleLimit;
    // The socket thread is not running: its state starts afresh before it does.
    mask_ = 0;
    piece_ = Piece::none;
    expected_ = 0;
    received_ = 0;
    // A preparation that failed but still asks to start skips the thread and ends in kFailed with
    // its result.
    if (SUCCEEDED(hr))
        hr = thread_.Start([this] { ListenProcess(); });
    if (FAILED(hr)) {
        state_ = kFailed;
        report_.Debug(fmt::format("TCP_Client::Initialize({})", Hex(hr)));
        return hr;
    }
    report_.Debug("CTCP_Client::Initialize(INIT_MESSAGE)");
    {
        // The connect is counted before the semaphore is released, so HandleCommand finds it when
        // the thread wakes on the signal.
        std::lock_guard lock(queue_mutex_);
        ++connects_queued_;
    }
    commands_ready_->Release();
    report_.Debug("CTCP_Client::Initialize(End)");
    return S_OK;
}

// The thread closes the socket on its stop wake. Zeroing the count makes a signal still pending on
// the semaphore find no connect and do nothing.
HRESULT CTCP_Client::Terminate() {
    report_.Debug("CTCP_Client::Terminate(Start Termination)");
    thread_.Stop(report_, "CTCP_Client::Terminate(Waiting thread to stop...)");
    {
        std::lock_guard lock(queue_mutex_);
        connects_queued_ = 0;
    }
    report_.Debug("CTCP_Client::Terminate(End Termination)");
    return S_OK;
}

// Records the failure and clears mask_. While error_ is negative the loop stops waiting on
// commands and socket events, and since state_ is kFailed the next time-out reconnects.
void CTCP_Client::Fail(HRESULT hr, std::string_view text) {
    state_ = kFailed;
    error_ = hr;
    mask_ = 0;
    report_.Error(hr, text);
}

// Starts a frame with its first four bytes: the text length and the connection id byte with
// kPlacedFlag, all that PieceComplete needs to size the rest.
void CTCP_Client::ExpectHeader() {
    piece_ = Piece::head;
    received_ = 0;
    expected_ = kFirstPiece;
}

// Passes mask_ to SelectChanged for the current socket and events object; callers treat a nonzero
// result as a socket that cannot be used.
int CTCP_Client::SelectMask() {
    return SelectChanged(*net_events_, socket_.get(), mask_, selection_);
}

void CTCP_Client::ListenProcess() {
    try {
        while (true) {
            mvr::sync::Waitable* commands = nullptr;
            mvr::sync::Waitable* network = nullptr;
            // After a failure only stop and time-out are waited for. Commands are not taken while
            // a frame is half received, because the connect they start resets piece_ and the
            // counters and would discard it.
            if (error_.load() >= 0) {
                if (piece_ == Piece::none && expected_ == 0)
                    commands = commands_ready_.get();
                if (net_events_ && socket_) {
                    if (SelectMask() != 0) {
                        const HRESULT hr = WsaHresult(WSAENOTSOCK);
                        Fail(hr, fmt::format("CTCP_Client::ListenProcess(WSAEventSelect error: {})",
                                             Hex(hr)));
                        // The thread ends here with state_ kFailed; nothing in this loop starts it
                        // again.
                        thread_.Stopped();
                        return;
                    }
                    network = net_events_.get();
                }
            }
            switch (WaitLink(thread_.StopEvent(), commands, network, settings_.timeout)) {
            case LinkWake::timeout:
                // Each time-out counts toward idle_limit_, and any command or network wake below
                // resets the count.
                OnTimeout();
                break;
            case LinkWake::stop:
                TCPClose();
                thread_.Stopped();
                return;
            case LinkWake::command:
                idle_count_ = 0;
                HandleCommand();
                break;
            case LinkWake::network:
                idle_count_ = 0;
                try {
                    HandleNetworkEvents();
                } catch (const std::exception&) {
                    // An exception from event handling marks the link failed without ending the
                    // thread, so the next time-out reconnects.
                    state_ = kFailed;
                    report_.Error(DISP_E_EXCEPTION, "TCP_Client::ListenProcess(Exception error)");
                }
                break;
            case LinkWake::other:
                break;
            }
        }
    } catch (const std::exception&) {
        // An exception that escapes anything else ends the thread.
        state_ = kFailed;
        report_.Error(MakeHresult(0x80042504), "TCP_Client::ListenProcess(Exception error)");
        thread_.Stopped();
    }
}

void CTCP_Client::HandleCommand() {
    {
        std::lock_guard lock(queue_mutex_);
        // A signal with no connect counted, such as one left after Terminate zeroed the count, is
        // ignored. Each counted connect is taken once, under queue_mutex_.
        if (connects_queued_ == 0)
            return;
        --connects_queued_;
    }
    if (const HRESULT hr = TCPConnect(); FAILED(hr)) {
        state_ = kFailed;
        report_.Error(hr, fmt::format("TCP_Client::ListenProcess(TCPConnect(): {})", Hex(hr)));
    }
}

void CTCP_Client::OnTimeout() {
    // Example: with the first limit of 100, the hundredth time-out in a row closes the socket and
    // raises the limit to 110. The closed socket then makes the check below reconnect within this
    // same call.
    if (++idle_count_ >= idle_limit_) {
        // A primary that has sent nothing for this long may hold a dead connection.
        idle_count_ = 0;
        idle_limit_ += kIdleLimitStep;
        TCPClose();
    }
    // A connect that has not finished within a whole time-out is given up and made anew.
    const bool connect_stalled =
        state_.load() == kConnecting && socket_ &&
        std::chrono::steady_clock::now() - connect_started_ >
            std::max(std::chrono::milliseconds(settings_.timeout), kConnectBound);
    // Example: with a 3000 ms time-out, a pending connect is made anew once more than 10000 ms
    // have passed since connect_started_, because the bound is the larger of the two.
    if (state_.load() == kFailed || !socket_ || connect_stalled) {
        if (const HRESULT hr = TCPConnect(); FAILED(hr)) {
            state_ = kFailed;
            report_.Error(hr, fmt::format("TCP_Client::ListenProcess(TCPConnect(): {})", Hex(hr)));
        }
        return;
    }
    // Otherwise a connected or connecting socket gets a poll for any frame left half read.
    if (const HRESULT hr = TCPTimeout(); FAILED(hr)) {
        state_ = kFailed;
        report_.Error(hr, "TCP_Client::ListenProcess(TCPTimeout())");
    }
}

void CTCP_Client::HandleNetworkEvents() {
    const NetworkEvents events = net_events_->Enum();
    // Connect is handled before read and close, so a connect that completes and closes in one
    // report still sends its announcement first.
    if (events.Has(FD_CONNECT)) {
        if (const int error = events.Error(FD_CONNECT_BIT); error != 0) {
            const HRESULT hr = WsaHresult(error);
            Fail(hr, fmt::format("TCP_Client::ListenProcess(FD_CONNECT error: {})", Hex(hr)));
            return;
        }
        // A connect that finished at once has sent its count already.
        if (state_.load() == kConnecting && FAILED(SendCount()))
            return;
    }
    if (events.Has(FD_READ)) {
        if (const int error = events.Error(FD_READ_BIT); error != 0) {
            const HRESULT hr = WsaHresult(error);
            Fail(hr, fmt::format("TCP_Client::ListenProcess(FD_READ error: {})", Hex(hr)));
            return;
        }
        // At most one frame is completed per event: the rest waits for the next one.
        for (int piece = 0; piece < 3; ++piece) {
            // The three rounds cover head, body and trailer. Each round reads what the current
            // piece still needs, and the loop stops when bytes are still missing, when a frame was
            // delivered, or when a failure left no piece.
            if (!ReceivePiece("TCP_Client::ListenProcess(recv error: {})") || expected_ != 0)
                break;
            if (PieceComplete() || piece_ == Piece::none)
                break;
        }
    }
    if (events.Has(FD_CLOSE)) {
        // A close from the peer resets the receive state, and kFailed makes the next time-out
        // reconnect.
        TCPClose();
        error_ = kConnectionClosed;
        state_ = kFailed;
        piece_ = Piece::none;
        expected_ = 0;
        received_ = 0;
    }
}

bool CTCP_Client::ReceivePiece(std::string_view failure_text) {
    // Reads at most expected_ bytes into buffer_ at received_, so the pieces of one frame lie back
    // to back from buffer_[0].
    const mvr::sync::SocketResult got =
        mvr::sync::Recv(socket_.get(), reinterpret_cast<char*>(buffer_.data()) + received_,
                        static_cast<int>(expected_));
    if (got.error == WSAEWOULDBLOCK || (got.ok() && got.value == 0))
        return true; // nothing yet; a close shows as FD_CLOSE
    // A lack of buffers is reported and yielded on; the counters are left for a later read.
    if (got.error == WSAENOBUFS) {
        report_.Error(kNoBuffers, "CTCP_Client::TCPTimeout(recv <WSAENOBUFS> error: 0x80072747)");
        std::this_thread::yield();
        return true;
    }
    if (!got.ok()) {
        const HRESULT hr = WsaHresult(got.error);
        Fail(hr, fmt::format(fmt::runtime(failure_text), Hex(hr)));
        return false;
    }
    // Example: expecting 35 bytes and receiving 20 leaves 15 expected and moves received_ 20 bytes
    // further on.
    expected_ -= static_cast<std::size_t>(got.value);
    received_ += static_cast<std::size_t>(got.value);
    idle_count_ = 0;
    return true;
}

bool CTCP_Client::PieceComplete() {
    // Selects read and close again, then reads the text length from bytes 0 and 1 and kPlacedFlag
    // from byte 3 of the header already in buffer_.
    mask_ = FD_READ | FD_CLOSE;
    const std::size_t text_length = buffer_[0] | (static_cast<std::size_t>(buffer_[1]) << 8);
    const bool placed = (buffer_[3] & kPlacedFlag) != 0;
    static_assert(kFrameHeaderSize + 0xFFFF + kMaxTrailer + 1 <=
                      std::tuple_size_v<decltype(buffer_)>,
                  "every length a header and a trailer can announce fits");
    switch (piece_) {
    case Piece::head:
        // Example: a placed header with text length 10 expects 10 + 28 - 4 + 1 = 35 more bytes,
        // filling buffer_[4..38]; buffer_[38] is then the trailer's length byte.
        piece_ = Piece::body;
        // A placed frame's body ends with its trailer's length.
        expected_ = text_length + kFrameHeaderSize - kFirstPiece + (placed ? 1 : 0);
        return false;
    case Piece::body:
        // A placed frame whose length byte m is nonzero reads m more bytes after that byte; with m
        // at 10 they land at buffer_[39..48]. A frame without the flag, or with m at 0, is
        // delivered now.
        if (placed && buffer_[kFrameHeaderSize + text_length] != 0) {
            piece_ = Piece::trailer;
            expected_ = buffer_[kFrameHeaderSize + text_length];
            return false;
        }
        Deliver(0);
        return true;
    case Piece::trailer:
        // The trailer's length byte is read again here to tell Deliver how many bytes follow it.
        Deliver(buffer_[kFrameHeaderSize + text_length]);
        return true;
    case Piece::none:
        break;
    }
    return false;
}

void CTCP_Client::Deliver(std::size_t trailer_length) {
    const std::size_t text_length = buffer_[0] | (static_cast<std::size_t>(buffer_[1]) << 8);
    FrameHeader header = DecodeHeader(
        std::span<const std::uint8_t, kFrameHeaderSize>(buffer_.data(), kFrameHeaderSize));
    // A placed frame whose trailer DecodeTrailer refuses fails the link and closes it, and nothing
    // reaches the owner. This includes one whose length byte is 0, since that leaves no bytes to
    // decode.
    if (header.placed &&
        !DecodeTrailer(std::span<const std::uint8_t>(
                           buffer_.data() + kFrameHeaderSize + text_length + 1, trailer_length),
                       header)) {
        Fail(E_FAIL, fmt::format("CTCP_Client::TCPReply(A placed frame whose trailer holds {} "
                                 "bytes)",
                                 trailer_length));
        TCPClose();
        piece_ = Piece::none;
        expected_ = 0;
        return;
    }
    // The byte after the text becomes a NUL. For a placed frame that byte is the trailer's length
    // byte, already used by then; buffer_ has room for the NUL even after the longest text and
    // trailer.
    buffer_[kFrameHeaderSize + text_length] = 0;
    const std::string_view text(reinterpret_cast<const char*>(buffer_.data()) + kFrameHeaderSize,
                                text_length);
    report_.Debug(fmt::format(
        "CTCP_Client::TCPReply(). ProtRefNo: {}, UID: {}, CID: {}, MsgRefNo: {}, Message: {}",
        header.index, static_cast<char>(header.user_id), header.connection_id, header.reference,
        text));
    // The owner gets the header with its trailer fields filled in and a view into buffer_, which
    // the next frame overwrites.
    owner_.ReceivedMessage(header, text);
    ExpectHeader();
}

// Sends the whole announcement in one call. A short send counts as a failure with E_FAIL, as a
// socket error does, and either one closes the socket. Success moves to kConnected and to reading
// headers.
HRESULT CTCP_Client::SendCount() {
    const mvr::sync::SocketResult sent =
        mvr::sync::Send(socket_.get(), reinterpret_cast<const char*>(pending_announcement_.data()),
                        static_cast<int>(pending_announcement_.size()));
    if (!sent.ok() || sent.value != static_cast<int>(pending_announcement_.size())) {
        const HRESULT hr = sent.ok() ? E_FAIL : WsaHresult(sent.error);
        error_ = hr;
        report_.Error(hr, fmt::format("TCP_Client::ListenProcess(send(Authentication Message "
                                      "String) error: {})",
                                      Hex(hr)));
        TCPClose();
        state_ = kFailed;
        return hr;
    }
    state_ = kConnected;
    mask_ = FD_READ | FD_CLOSE;
    ExpectHeader();
    return S_OK;
}

HRESULT CTCP_Client::TCPConnect() {
    report_.Debug("CTCP_Client::TCPConnect(Start ...)");
    // Every connect starts afresh: clearing error_ lets the loop wait on events again, and the
    // announcement is rebuilt from what the owner holds now. Any frame in progress and any old
    // socket are discarded.
    error_ = 0;
    // The count first, as every primary reads it; the place after it, which a primary that
    // knows nothing of places never reads.
    pending_announcement_ = EncodeAnnouncement(owner_.Announce());
    piece_ = Piece::none;
    expected_ = 0;
    received_ = 0;
    if (socket_) {
        report_.Debug("CTCP_Client::TCPConnect(Closing old socket.)");
        TCPClose();
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    // The primary is reached at the configured server address and port.
    server.sin_port = htons(settings_.server_port);
    if (const HRESULT hr = ResolveServer(settings_.server_address, &server.sin_addr); FAILED(hr)) {
        state_ = kFailed;
        error_ = hr;
        report_.Error(hr, fmt::format("CTCP_Client::TCPConnect(gethostbyname error: {})", Hex(hr)));
        return hr;
    }
    if (server.sin_addr.s_addr == INADDR_NONE) {
        state_ = kFailed;
        error_ = E_FAIL;
        report_.Error(E_FAIL, fmt::format("CTCP_Client::TCPConnect(serverAddr.sin_addr.s_addr == "
                                          "INADDR_NONE): {}",
                                          Hex(E_FAIL)));
        return 13;
    }
    const auto fail = [this](int wsa_error, std::string_view what) {
        const HRESULT hr = WsaHresult(wsa_error);
        error_ = hr;
        report_.Error(hr, fmt::format("CTCP_Client::TCPConnect({}: {})", what, Hex(hr)));
        TCPClose();
        state_ = kFailed;
        return hr;
    };
    const mvr::sync::SocketResult opened = mvr::sync::OpenSocket(AF_INET);
    if (!opened.ok())
        return fail(opened.error, "WSASocket error");
    socket_.reset(opened.value);
    const int on = 1;
    // The standby sends nothing after its announcement, so it loses nothing by ending its
    // connections with a reset, however it ends (a stop, a kill): a primary sees the end at
    // once even when it left bytes of the announcement unread (one of an earlier version
    // reads the count alone), and no closing state keeps the standby's port.
    const linger reset_on_close{1, 0};
    // The option results are not checked; each socket gets keep-alive, address reuse and the reset
    // on close described above.
    setsockopt(socket_.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof(reset_on_close));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings_.client_port);
    // Binds to the configured client address and port; the primary accepts only a peer from its
    // configured standby address.
    if (inet_pton(AF_INET, settings_.client_address.c_str(), &local.sin_addr) != 1 ||
        bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return fail(mvr::sync::WsaErrorFromErrno(errno ? errno : EINVAL), "bind error");
    int event_error = 0;
    // Each connect gets a new events object, and the selection kept for the old one is cleared.
    net_events_ = mvr::sync::SocketEvents::Create(&event_error);
    selection_.socket = INVALID_SOCKET;
    if (!net_events_)
        return fail(WSAEMFILE, "m_hDataNetEvent error");

    // Selected before connecting, so that a connect finishing at once is still reported.
    mask_ = FD_CONNECT | FD_CLOSE;
    if (SelectMask() != 0)
        return fail(WSAENOTSOCK, "m_hDataNetEvent error");
    connect_started_ = std::chrono::steady_clock::now();
    const int connected = mvr::sync::Connect(
        socket_.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server));
    // A result of 0 means the socket is already connected, so the announcement goes now.
    // WSAEWOULDBLOCK leaves the connect pending until FD_CONNECT or the stall bound in OnTimeout.
    // Anything else fails the link.
    if (connected == 0) {
        if (const HRESULT hr = SendCount(); FAILED(hr))
            return hr;
        report_.Debug("CTCP_Client::TCPConnect(Connected to active server!)");
    } else if (connected == WSAEWOULDBLOCK) {
        state_ = kConnecting;
        mask_ = FD_CONNECT | FD_CLOSE;
    } else {
        const HRESULT hr = WsaHresult(connected);
        error_ = hr;
        report_.Error(hr, fmt::format("CTCP_Client::TCPConnect(connect() error: {} [{}])",
                                      connected, Hex(hr)));
        TCPClose();
        state_ = kFailed;
        return hr;
    }
    report_.Debug("CTCP_Client::TCPConnect(End)");
    return 0;
}

// Leaves state_ to the caller; with the socket gone, the next time-out connects again.
HRESULT CTCP_Client::TCPClose() {
    report_.Debug("CTCP_Client::TCPClose(Start ...)");
    // No shutdown first: a primary that saw the end of the stream while bytes were left
    // unread might not look for the reset after it.
    CloseLinkSocket(socket_, net_events_, selection_, Closing::abortive);
    net_events_.reset();
    selection_.socket = INVALID_SOCKET;
    mask_ = 0;
    report_.Debug("CTCP_Client::TCPClose(End)");
    return 0;
}

HRESULT CTCP_Client::TCPTimeout() {
    report_.Debug("CTCP_Client::TCPTimeout(Start ...)");
    // A failure already recorded is returned, so OnTimeout reports it and marks kFailed; without a
    // socket this connects. A frame in progress gets one more read in case bytes came without an
    // event, and read events are selected again.
    if (error_.load() < 0)
        return error_.load();
    if (!socket_)
        return TCPConnect();
    if (piece_ != Piece::none || expected_ != 0) {
        if (ReceivePiece("CTCP_Client::TCPTimeout(recv error: {},m_hrError)") && expected_ == 0)
            PieceComplete();
        mask_ = FD_READ | FD_CLOSE;
    }
    report_.Debug("CTCP_Client::TCPTimeout(End)");
    return 0;
}

} // namespace mvr4::server::backup
