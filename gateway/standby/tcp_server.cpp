/*
 * Runs the primary's side of the link on one socket thread. It listens on the configured server
 * address, accepts only a peer from the configured standby address, reads its announcement and
 * asks the owner where to resume. It then sends frames one at a time in list order. Other threads
 * queue frames through NewMessage under queue_mutex_ and signal commands_ready_, and the thread
 * takes one command per signal. After every wake it drops a standby that announces too late or
 * stops taking bytes, then listens again.
 */
#include "gateway/standby/tcp_server.h"
#include "gateway/standby/link_errors.h"

#include "gateway/standby/link_settings.h"
#include "gateway/standby/link_start.h"
#include "interfaces/gateway_errors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <utility>

namespace mvr4::server::backup {
namespace {

using mvr::sync::NetworkEvents;

bool ParseDotted(const std::string& text, in_addr* address) {
    return inet_pton(AF_INET, text.c_str(), address) == 1;
}

} // namespace

CTCP_Server::CTCP_Server(LinkOwner& owner, BackupReport& report) : owner_(owner), report_(report) {}

CTCP_Server::~CTCP_Server() {
    Terminate();
}

HRESULT CTCP_Server::Initialize(HKEY service_key) {
    report_.Debug("CTCP_Server::Initialize(Start ...)");
    if (thread_.Running())
        Terminate();

    bool start = false;
    // Failures are reported only when the link was meant to start.
    if (const HRESULT hr = PrepareLinkEnd(service_key, kServerTexts, report_, &settings_,
                                          &commands_ready_, &start);
        !start || FAILED(hr)) {
        if (start) {
            state_ = kFailed;
            report_.Error(hr, "TCP_Server::Initialize(_beginthreadex)");
        }
        return hr;
    }
    // The thread's flags are cleared before it runs, and pace_ starts with PeerBound().
    sending_ = false;
    awaiting_count_ = false;
    mask_ = 0;
    pace_.Start(PeerBound());
    if (const HRESULT hr = thread_.Start([this] { ListenProcess(); }); FAILED(hr)) {
        state_ = kFailed;
        report_.Error(hr, "TCP_Server::Initialize(_beginthreadex)");
        return hr;
    }
    {
        std::lock_guard lock(queue_mutex_);
        // The first command is a listen, queued and signalled like any frame; HandleCommand turns
        // it into TCPAccept.
        FrameHeader listen;
        listen.index = owner_.ListSize();
        queue_.push_back({CommandKind::listen, listen, {}});
    }
    commands_ready_->Release();
    report_.Debug("CTCP_Server::Initialize(End)");
    return S_OK;
}

// Returns 0 when the frame is queued. It returns 1 when it refuses for now, either because the
// link is offline with no failure recorded or because the queue is at kMaxQueuedFrames. Otherwise
// it returns the recorded failure. Only the full-queue refusal sets refused_, which FrameProgress
// later answers with LinkHasRoom.
LONG CTCP_Server::NewMessage(const FrameHeader& header, std::string_view text) {
    report_.Debug(fmt::format("CTCP_Server::NewMessage(ProtSeqNo: {}, state: {}, error: 0x{:x})",
                              header.index, state_.load(),
                              static_cast<std::uint32_t>(error_.load())));
    if (state_.load() != kOnline) {
        const HRESULT error = error_.load();
        return error < 0 ? error : 1;
    }
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() >= kMaxQueuedFrames) {
            refused_ = true;
            return 1;
        }
        queue_.push_back({CommandKind::send, header, std::string(text)});
    }
    if (commands_ready_->Release() != ERROR_SUCCESS) {
        // More signals than commands can only come from commands already dropped; the
        // queued one is taken with the next signal.
        refused_ = true;
    }
    return 0;
}

HRESULT CTCP_Server::Terminate() {
    report_.Debug("CTCP_Server::Terminate(Start ...)");
    // The thread closes the socket on its stop wake; the queued commands are dropped after it.
    thread_.Stop(report_, "CTCP_Server::Terminate(Waiting thread to stop...)");
    ClearQueue();
    report_.Debug("CTCP_Server::Terminate(End)");
    return S_OK;
}

bool CTCP_Server::Drained() const {
    std::lock_guard lock(queue_mutex_);
    // True when nothing is queued and no frame is partly sent.
    return queue_.empty() && !sending_.load();
}

void CTCP_Server::ClearQueue() {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
}

bool CTCP_Server::CommandsWait() const {
    // A mask_ equal to FD_ACCEPT means only the listener is open. Frames therefore wait in the
    // queue until the standby announces, and TakeAnnouncement then empties the queue.
    return sending_ || awaiting_count_ || mask_ == FD_ACCEPT;
}

void CTCP_Server::Fail(HRESULT hr, std::string_view text) {
    // While error_ is negative the loop waits only for stop and time-out, and a time-out in
    // kFailed listens again.
    error_ = hr;
    state_ = kFailed;
    mask_ = 0;
    report_.Error(hr, text);
}

int CTCP_Server::SelectMask() {
    return SelectChanged(*net_events_, socket_.get(), mask_, selection_);
}

void CTCP_Server::ListenProcess() {
    try {
        while (true) {
            mvr::sync::Waitable* commands = nullptr;
            mvr::sync::Waitable* network = nullptr;
            if (error_.load() >= 0) {
                if (!CommandsWait())
                    commands = commands_ready_.get();
                if (net_events_ && socket_) {
                    // A failed select records the failure but does not end the thread, unlike the
                    // standby's end; the next time-out in kFailed listens again.
                    if (SelectMask() != 0)
                        Fail(WsaHresult(WSAENOTSOCK),
                             "CTCP_Server::ListenProcess(WSAEventSelect error)");
                    else
                        network = net_events_.get();
                }
            }
            const LinkWake woke = WaitLink(thread_.StopEvent(), commands, network, WaitBound());
            // Both run after every wake, whatever woke the thread; WaitBound cuts the wait short
            // so that their deadlines are met.
            TakeOverdueAnnouncement();
            DropStalled();
            if (woke == LinkWake::timeout) {
                if (state_.load() == kFailed) {
                    // A failed link listens again, and one that is Ready polls its send or its
                    // announcement.
                    TCPAccept();
                } else if (Ready()) {
                    if (const HRESULT hr = TCPTimeout(); FAILED(hr)) {
                        state_ = kFailed;
                        report_.Error(hr, fmt::format("TCP_Server::ListenProcess(WAIT_TIMEOUT -> "
                                                      "TCPTimeout() returns error: 0x{:x})",
                                                      static_cast<std::uint32_t>(hr)));
                    }
                }
                continue;
            }
            switch (woke) {
            case LinkWake::stop:
                TCPClose();
                thread_.Stopped();
                report_.ReportMessage(0, "CTCP_Server::ListenProcess(WAIT_OBJECT_0)");
                return;
            case LinkWake::command:
                HandleCommand();
                break;
            case LinkWake::network:
                try {
                    HandleNetworkEvents();
                } catch (const std::exception&) {
                    state_ = kFailed;
                    report_.Error(DISP_E_EXCEPTION, "TCP_Server::ListenProcess(Exception error)");
                }
                break;
            case LinkWake::timeout:
            case LinkWake::other:
                break;
            }
        }
    } catch (const std::exception&) {
        state_ = kFailed;
        report_.Error(DISP_E_EXCEPTION, "TCP_Server::ListenProcess(Exception error)");
        thread_.Stopped();
    }
}

void CTCP_Server::HandleCommand() {
    Command command;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty())
            return;
        command = std::move(queue_.front());
        queue_.pop_front();
    }
    HRESULT hr = S_OK;
    if (command.kind == CommandKind::listen) {
        hr = TCPAccept();
    } else if (command.kind == CommandKind::send && Ready()) {
        hr = TCPNewMessage(command);
    }
    if (FAILED(hr)) {
        state_ = kFailed;
        error_ = hr;
        report_.Error(hr, fmt::format("TCP_Server::ListenProcess(Problem in TCP_Server backup "
                                      "module. Error: 0x{:x})",
                                      static_cast<std::uint32_t>(hr)));
    }
}

void CTCP_Server::HandleNetworkEvents() {
    const NetworkEvents events = net_events_->Enum();
    if (events.Has(FD_ACCEPT))
        HandleAccept(events);
    if (events.Has(FD_WRITE))
        HandleWrite(events);
    if (events.Has(FD_READ))
        HandleRead(events);
    if (events.Has(FD_CLOSE)) {
        // A close from the peer ends the connection and opens a new listener.
        TCPClose();
        TCPAccept();
    }
}

bool CTCP_Server::PeerIsTheStandby(const sockaddr_in& peer) const {
    // Compares addresses only, not ports; a client_address that does not parse matches no peer.
    in_addr expected{};
    return ParseDotted(settings_.client_address, &expected) &&
           expected.s_addr == peer.sin_addr.s_addr;
}

void CTCP_Server::HandleAccept(const NetworkEvents& events) {
    const auto close_listener = [this] {
        socket_.reset();
        net_events_.reset();
        selection_.socket = INVALID_SOCKET;
        listening_ = false;
    };
    // An accept failure also closes the listener itself, and in kFailed the next time-out listens
    // again.
    if (const int error = events.Error(FD_ACCEPT_BIT); error != 0) {
        Fail(WsaHresult(error), "TCP_Server::ListenProcess(FD_ACCEPT error)");
        close_listener();
        return;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const mvr::sync::SocketResult accepted =
        mvr::sync::Accept(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted.error == WSAEWOULDBLOCK)
        return;
    if (!accepted.ok()) {
        Fail(WsaHresult(accepted.error), "TCP_Server::ListenProcess(FD_ACCEPT_BIT error)");
        close_listener();
        return;
    }
    // The connection is owned here, so a refused one is closed when this function returns.
    mvr::sync::UniqueSocket connection(accepted.value);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof(dotted));
    if (!PeerIsTheStandby(peer)) {
        // Only the configured standby may take the one connection; the listener stays
        // open for it.
        report_.Refusal(KOV_E_MACHINE_NOT_VALID,
                        fmt::format("TCP_Server::ListenProcess(Connection refused from {}: "
                                    "not the configured standby {})",
                                    dotted, settings_.client_address));
        return;
    }
    if (const int error = mvr::sync::LimitRetransmitWait(connection.get(), kProbeEvery); error != 0)
        report_.Debug(fmt::format("TCP_Server::ListenProcess(The system cannot probe the window "
                                  "of the standby at {} every {} ms (error {}): a standby whose "
                                  "window stays closed is seen to take bytes later)",
                                  dotted, kProbeEvery.count(), error));
    // No second standby can connect while this one holds the link.
    socket_ = std::move(connection);
    // Each accepted connection starts with nothing announced and nothing written, and must send
    // its count within PeerBound() from now.
    listening_ = false;
    state_ = kOnline;
    error_ = 0;
    mask_ = FD_READ | FD_CLOSE;
    awaiting_count_ = true;
    announced_ = 0;
    placed_standby_ = false;
    written_ = 0;
    pace_.Connected(std::chrono::steady_clock::now());
    announce_deadline_ = std::chrono::steady_clock::now() + PeerBound();
    peer_ = dotted;
    report_.Debug(
        fmt::format("TCP_Server::ListenProcess(Connection from BACKUP WAITING IP: {})", dotted));
}

void CTCP_Server::HandleWrite(const NetworkEvents& events) {
    if (const int error = events.Error(FD_WRITE_BIT); error != 0) {
        Fail(WsaHresult(error), "TCP_Server::ListenProcess(FD_WRITE error)");
        return;
    }
    // A write event with no frame in flight stops write events from being selected.
    if (!sending_) {
        mask_ = FD_CLOSE;
        return;
    }
    SendRest("TCP_Server::ListenProcess(FD_WRITE <WSANOBUFS> error)",
             "TCP_Server::ListenProcess(FD_WRITE error: {})");
}

void CTCP_Server::HandleRead(const NetworkEvents& events) {
    if (const int error = events.Error(FD_READ_BIT); error != 0) {
        Fail(WsaHresult(error), "TCP_Server::ListenProcess(FD_READ error)");
        return;
    }
    ReceiveCount("TCP_Server::ListenProcess(recv error)");
}

// Nothing happens before the first 4 bytes. The read that completes the count sets place_deadline_
// to kPlaceWait from now, but no later than announce_deadline_. If the bytes so far may still grow
// into a place, it waits for more; a count that stays alone is taken by TakeOverdueAnnouncement
// once place_deadline_ passes.
void CTCP_Server::ReceiveCount(std::string_view failure_text) {
    if (!awaiting_count_) {
        // The standby sends nothing after its count: drop whatever comes.
        std::array<char, 256> scratch{};
        mvr::sync::Recv(socket_.get(), scratch.data(), static_cast<int>(scratch.size()));
        return;
    }
    const mvr::sync::SocketResult got =
        mvr::sync::Recv(socket_.get(), reinterpret_cast<char*>(announcement_.data()) + announced_,
                        static_cast<int>(kAnnouncementSize - announced_));
    if (got.error == WSAEWOULDBLOCK || (got.ok() && got.value == 0))
        return; // a close shows as FD_CLOSE
    if (!got.ok()) {
        Fail(WsaHresult(got.error), failure_text);
        return;
    }
    const std::size_t before = announced_;
    announced_ += static_cast<std::size_t>(got.value);
    if (announced_ < kCountSize)
        return;
    if (before < kCountSize)
        place_deadline_ =
            std::min(std::chrono::steady_clock::now() + kPlaceWait, announce_deadline_);
    if (announced_ < kAnnouncementSize &&
        MayBePlaced(std::span<const std::uint8_t>(announcement_.data(), announced_)))
        return; // the rest of a place may follow
    TakeAnnouncement();
}

void CTCP_Server::TakeAnnouncement() {
    // The bytes decode as the count alone, or as count and place when all kAnnouncementSize bytes
    // arrived carrying the mark.
    const Announcement announcement =
        DecodeAnnouncement(std::span<const std::uint8_t>(announcement_.data(), announced_));
    // Emptied before the owner is told, or frames it queues at once would be dropped.
    ClearQueue();
    awaiting_count_ = false;
    placed_standby_ = announcement.placed;
    ResumePoint point;
    // A placed standby resumes where the owner finds its last record, with follows and any lost
    // stretch kept for the first frame. An unplaced one resumes at its count.
    if (announcement.placed) {
        point = owner_.Resume(announcement);
    } else {
        owner_.SetPosition(announcement.count);
        point.from = announcement.count;
    }
    next_frame_ = point.from;
    first_follows_ = point.follows;
    first_lost_from_ = point.lost_from;
    first_lost_to_ = point.lost_to;
    // Reads are no longer selected, only the close.
    mask_ = FD_CLOSE;
}

// The longer of the configured time-out and kPlaceWait. It is how long a new standby has to send
// its count, and the value pace_ starts with.
std::chrono::milliseconds CTCP_Server::PeerBound() const {
    return std::max(std::chrono::milliseconds(settings_.timeout), kPlaceWait);
}

// Gives the next moment the thread must look at the peer. Before the count that is
// announce_deadline_, and after it place_deadline_. While the peer owes bytes it is the earlier of
// its allowance running out and the next look. It gives nothing while offline or owing nothing.
std::optional<std::chrono::steady_clock::time_point> CTCP_Server::PeerDeadline() const {
    if (state_.load() != kOnline)
        return std::nullopt;
    if (awaiting_count_)
        return announced_ < kCountSize ? announce_deadline_ : place_deadline_;
    if (Owes())
        return std::min(pace_.TakenAt() + pace_.Allowance(), looked_at_ + LookEvery());
    return std::nullopt;
}

void CTCP_Server::TakeOverdueAnnouncement() {
    if (!awaiting_count_ || !Ready())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (announced_ < kCountSize) {
        if (now >= announce_deadline_)
            DropUnannounced(fmt::format("{} of the 4 bytes of its count", announced_));
        return;
    }
    if (now < place_deadline_)
        return;
    // A standby that began its place and never finished it would be served by a count it
    // did not mean alone.
    if (announced_ > kCountSize)
        DropUnannounced(fmt::format("its count and {} of the {} bytes of its place",
                                    announced_ - kCountSize, kAnnouncementSize - kCountSize));
    else
        TakeAnnouncement();
}

void CTCP_Server::DropUnannounced(std::string_view what) {
    report_.Refusal(WsaHresult(WSAETIMEDOUT),
                    fmt::format("TCP_Server::ListenProcess(The standby at {} sent only {} within "
                                "{} ms of its connection; the connection is closed and the link "
                                "listens again)",
                                peer_, what, PeerBound().count()));
    TCPAccept();
}

// Example: written_ at 5000 with 1200 bytes unacknowledged gives 3800 acknowledged, and an
// unacknowledged count above written_ is clamped, giving 0. looked_at_ is set even when the query
// fails, so the next look comes LookEvery() later.
void CTCP_Server::NoteTaken() {
    const mvr::sync::SocketResult unacknowledged = mvr::sync::UnacknowledgedBytes(socket_.get());
    looked_at_ = std::chrono::steady_clock::now();
    if (!unacknowledged.ok())
        return; // a connection gone shows as its close
    const std::uint64_t acked =
        written_ -
        std::min<std::uint64_t>(static_cast<std::uint64_t>(unacknowledged.value), written_);
    const mvr::sync::SocketResult window = mvr::sync::PeerWindow(socket_.get());
    pace_.Look(looked_at_, acked, written_,
               window.ok() ? std::optional<std::uint64_t>(window.value) : std::nullopt);
}

// A peer that reads nothing still has its end acknowledge what its receive buffer holds; it
// stops taking when that is full, and is dropped a time-out later (or after what the standby
// was last given, see TakingPace), however seldom records come. One that reads, however
// slowly, frees room and takes more within what it is allowed. A peer that owes bytes is
// looked at every LookEvery() until then.
void CTCP_Server::DropStalled() {
    // overdue is checked only after the look below, so bytes acknowledged just now count.
    const auto overdue = [this] {
        return Ready() && Owes() &&
               std::chrono::steady_clock::now() >= pace_.TakenAt() + pace_.Allowance();
    };
    const auto look = PeerDeadline();
    // Only a Ready, announced peer that is past its PeerDeadline is looked at.
    if (awaiting_count_ || !Ready() || !look || std::chrono::steady_clock::now() < *look)
        return;
    // A look at what it acknowledged since, and at room in its socket that no write event
    // announced (one comes only once much of the buffer is free).
    if (sending_)
        SendRest("TCP_Server::ListenProcess(send <WSAENOBUFS> error)",
                 "TCP_Server::ListenProcess(send error: {} [0x{:x}])");
    else
        NoteTaken();
    if (!overdue())
        return;
    report_.Refusal(WsaHresult(WSAETIMEDOUT),
                    fmt::format("TCP_Server::ListenProcess(The standby at {} took no byte of what "
                                "was sent to it for {} ms; the connection is closed and the link "
                                "listens again)",
                                peer_, pace_.Allowance().count()));
    pace_.Dropped();
    // Ended with a reset: what the socket still holds for the peer is dropped at once, not
    // left to the system to offer to a peer that reads nothing. The standby takes those
    // records again from its announced place when it connects.
    const linger reset_on_close{1, 0};
    setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof(reset_on_close));
    CloseLinkSocket(socket_, net_events_, selection_, Closing::abortive);
    // Listening again also resets the frame and announcement state for the next standby.
    TCPAccept();
}

// Example: with a 5000 ms time-out and a deadline 120.4 ms away, the cast truncates to 120 and the
// wait is 121 ms, so the thread wakes at or after the deadline. A deadline already past waits 1
// ms, and no deadline waits the full time-out.
DWORD CTCP_Server::WaitBound() const {
    const auto deadline = PeerDeadline();
    if (!deadline)
        return settings_.timeout;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(
        left.count() + 1, 1, static_cast<std::int64_t>(settings_.timeout)));
}

// Forgets any frame in flight and the announcement, closes whatever socket is open, and opens a
// new listener. Queued commands stay; TakeAnnouncement empties them later.
HRESULT CTCP_Server::TCPAccept() {
    report_.Debug("CTCP_Server::TCPAccept(Start ...)");
    frame_.clear();
    frame_sent_ = 0;
    sending_ = false;
    announced_ = 0;
    awaiting_count_ = false;
    placed_standby_ = false;
    error_ = 0;
    state_ = kNotConnected;
    TCPClose();

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings_.server_port);
    if (!ParseDotted(settings_.server_address, &local.sin_addr)) {
        error_ = 13;
        state_ = kFailed;
        report_.Error(13,
                      "CTCP_Server::TCPAccept(inet_addr returns INADDR_NONE for local address)");
        return 13;
    }
    const mvr::sync::SocketResult opened = mvr::sync::OpenSocket(AF_INET);
    if (!opened.ok()) {
        const HRESULT hr = WsaHresult(opened.error);
        state_ = kFailed;
        error_ = hr;
        report_.Error(hr, "CTCP_Server::TCPAccept(WSASocket error)");
        return hr;
    }
    // The listener is held in a local until every step succeeds, so a failed step closes it on
    // return and socket_ stays empty.
    mvr::sync::UniqueSocket listener(opened.value);
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    // With l_onoff at 0, closing the listener is left to the system's usual handling.
    const linger no_linger{0, 0};
    const auto fail = [this](std::string_view text) {
        const HRESULT hr = WsaHresult(mvr::sync::WsaErrorFromErrno(errno));
        error_ = hr;
        state_ = kFailed;
        report_.Error(hr, text);
        return hr;
    };
    if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail("CTCP_Server::TCPAccept(setsockopt(SO_REUSEADDR) error)");
    if (setsockopt(listener.get(), SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger)) != 0)
        return fail("CTCP_Server::TCPAccept(setsockopt(SO_LINGER) error)");
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return fail("CTCP_Server::TCPAccept(bind error)");
    int event_error = 0;
    auto events = mvr::sync::SocketEvents::Create(&event_error);
    if (!events) {
        // errno is set so that fail reports EMFILE.
        errno = EMFILE;
        return fail("CTCP_Server::TCPAccept(WSACreateEvent error)");
    }
    if (const int error = mvr::sync::Listen(listener.get(), 0); error != 0) {
        const HRESULT hr = WsaHresult(error);
        error_ = hr;
        state_ = kFailed;
        report_.Error(hr, "CTCP_Server::TCPAccept(listen error)");
        return hr;
    }
    socket_ = std::move(listener);
    net_events_ = std::move(events);
    selection_.socket = INVALID_SOCKET;
    listening_ = true;
    mask_ = FD_ACCEPT;
    report_.Debug("CTCP_Server::TCPAccept(End)");
    return 0;
}

// Closes without the abortive mode used by the standby and by DropStalled. state_ becomes
// kNotConnected, which the failure paths of TCPAccept then overwrite with kFailed.
HRESULT CTCP_Server::TCPClose() {
    report_.Debug("CTCP_Server::TCPClose()");
    CloseLinkSocket(socket_, net_events_, selection_);
    listening_ = false;
    mask_ = 0;
    state_ = kNotConnected;
    return 0;
}

HRESULT CTCP_Server::TCPNewMessage(const Command& command) {
    // A frame the owner offered before the standby's position moved it elsewhere: the owner
    // offers it again in its turn, and the standby gets its frames in list order from there.
    if (command.header.index != next_frame_) {
        report_.Debug(fmt::format("TCP_Server::TCPNewMessage(pseq={} dropped: the standby's next "
                                  "is {})",
                                  command.header.index, next_frame_));
        return 0;
    }
    // next_frame_ advances even if the send fails later; a new connection sets it again from the
    // announcement.
    ++next_frame_;
    FrameHeader header = command.header;
    header.placed = placed_standby_;
    // Only the first frame after the announcement carries follows and a lost stretch, since both
    // are reset here. lost_to says nothing once lost_from is kNoPlace.
    header.follows = std::exchange(first_follows_, false);
    header.lost_from = std::exchange(first_lost_from_, kNoPlace);
    header.lost_to = first_lost_to_;
    // EncodeFrame adds the trailer only when the standby announced a place.
    frame_ = EncodeFrame(header, command.text);
    frame_sent_ = 0;
    sending_ = true;
    report_.Debug(
        fmt::format("TCP_Server::TCPNewMessage([pseq={},uid={},cid=0x{:x},mseq={},message={})",
                    command.header.index, static_cast<char>(command.header.user_id),
                    command.header.connection_id, command.header.reference, command.text));
    return SendRest("TCP_Server::TCPNewMessage(send() <WSANOBUFS> error.)",
                    "TCP_Server::TCPNewMessage(send() error: {} [0x{:x}])");
}

HRESULT CTCP_Server::SendRest(std::string_view nobufs_text, std::string_view failure_text) {
    // First what the peer took of what it had: one that owed nothing owes from now on.
    NoteTaken();
    // Sends from frame_sent_ onward. A would-block or out-of-buffers result sends nothing and
    // waits for FD_WRITE.
    const mvr::sync::SocketResult sent = mvr::sync::Send(
        socket_.get(), frame_.data() + frame_sent_, static_cast<int>(frame_.size() - frame_sent_));
    if (sent.error == WSAEWOULDBLOCK) {
        mask_ = FD_WRITE | FD_CLOSE;
        return 0;
    }
    if (sent.error == WSAENOBUFS) {
        report_.Error(kNoBuffers, nobufs_text);
        mask_ = FD_WRITE | FD_CLOSE;
        return 0;
    }
    if (!sent.ok()) {
        const HRESULT hr = WsaHresult(sent.error);
        error_ = hr;
        state_ = kFailed;
        mask_ = 0;
        report_.Error(hr, fmt::format(fmt::runtime(failure_text), sent.error,
                                      static_cast<std::uint32_t>(hr)));
        return hr;
    }
    FrameProgress(sent.value);
    return 0;
}

void CTCP_Server::FrameProgress(int sent) {
    // written_ counts every byte sent on this connection; NoteTaken subtracts the unacknowledged
    // bytes from it.
    written_ += static_cast<std::uint64_t>(sent);
    frame_sent_ += static_cast<std::size_t>(sent);
    if (frame_sent_ < frame_.size()) {
        mask_ = FD_WRITE | FD_CLOSE;
        return;
    }
    frame_.clear();
    frame_sent_ = 0;
    sending_ = false;
    mask_ = FD_CLOSE;
    bool has_room = false;
    {
        std::lock_guard lock(queue_mutex_);
        has_room = queue_.size() < kMaxQueuedFrames / 2;
    }
    // refused_ is cleared only when there is room, so a refusal is answered on a later frame if
    // the queue is still at or above half.
    if (has_room && refused_.exchange(false))
        owner_.LinkHasRoom();
}

// Polls in case an event never came: a frame in flight is pushed on and an awaited announcement is
// read. Send failures are recorded by SendRest itself, so 0 is returned either way.
HRESULT CTCP_Server::TCPTimeout() {
    report_.Debug("CTCP_Server::TCPTimeout()");
    if (sending_) {
        SendRest("CTCP_Server::TCPTimeout(send <WSAENOBUFS> error)", "FD_WRITE error.");
        return 0;
    }
    if (awaiting_count_)
        ReceiveCount("CTCP_Server::TCPTimeout(recv error: 0)");
    return 0;
}

} // namespace mvr4::server::backup
