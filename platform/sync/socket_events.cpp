#include "platform/sync/socket_events.h"

#include "platform/sync/detail.h"
#include "platform/sync/socket_state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace mvr::sync {
namespace {

constexpr long kKnownEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

SocketResult Failure(int err) {
    return SocketResult{SOCKET_ERROR, WsaErrorFromErrno(err)};
}

// A call failed because the connection is gone. The call took the socket's pending error,
// so FD_CLOSE must get it from here (poll no longer shows it).
bool NoteAbort(SocketState& state, int err) {
    if (err != ECONNRESET && err != ECONNABORTED && err != ETIMEDOUT)
        return false;
    state.peer_closed = true;
    state.hung_up = true;
    if (state.close_error == 0)
        state.close_error = err == ECONNRESET ? WSAECONNRESET : WSAECONNABORTED;
    return true;
}

// Recv's side effects: FD_READ comes again; an end of the connection is noted. What was
// there to read may be gone, so the next wait asks the kernel.
void AfterRecv(SocketState& state, ssize_t got, int err) {
    const bool was_off = !state.read_enabled;
    state.read_enabled = true;
    state.readable = false;
    if (got == 0 && state.connected)
        state.peer_closed = state.drained = true;
    else if (got < 0)
        NoteAbort(state, err);
    if (was_off || (state.peer_closed && !state.close_reported))
        state.Kick();
}

void Unselect(SocketState& state) {
    state.owner = 0;
    state.owner_kick = -1;
    state.owner_waiting = nullptr;
    state.mask = 0;
}

} // namespace

SocketResult OpenSocket(int family) {
    if (family != AF_INET && family != AF_INET6)
        return SocketResult{INVALID_SOCKET, WSAEAFNOSUPPORT};
    const SOCKET s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        return Failure(errno);
    RegisterSocket(s);
    return SocketResult{s, 0};
}

int CloseSocket(SOCKET s) {
    UnregisterSocket(s);
    if (s < 0 || ::close(s) != 0)
        return WSAENOTSOCK;
    return 0;
}

int Listen(SOCKET s, int backlog) {
    if (::listen(s, backlog) != 0)
        return WsaErrorFromErrno(errno);
    if (auto state = FindSocket(s, true)) {
        std::lock_guard lock(state->mutex);
        state->listening = true;
        state->connected = false;
        state->accept_enabled = true;
        state->readable = false;
        state->Kick();
    }
    return 0;
}

int Connect(SOCKET s, const sockaddr* address, socklen_t length) {
    const int rc = ::connect(s, address, length);
    const int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err != EINPROGRESS)
        return WsaErrorFromErrno(err);
    if (auto state = FindSocket(s, true)) {
        std::lock_guard lock(state->mutex);
        state->connected = false;
        state->peer_closed = state->hung_up = state->close_reported = false;
        state->close_error = 0;
        state->connect_done = false;
        state->readable = state->writable = state->drained = false;
        state->connect_pending = true; // also when done at once: FD_CONNECT reports it
        state->Kick();
    }
    return rc == 0 ? 0 : WSAEWOULDBLOCK;
}

SocketResult Accept(SOCKET s, sockaddr* peer, socklen_t* peer_length) {
    const SOCKET accepted = ::accept4(s, peer, peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = errno;
    if (auto state = FindSocket(s, false)) {
        std::lock_guard lock(state->mutex);
        const bool was_off = !state->accept_enabled;
        state->accept_enabled = true;
        state->readable = false; // another may be pending; the next wait asks
        if (was_off)
            state->Kick();
    }
    if (accepted < 0)
        return Failure(err);
    auto state = RegisterSocket(accepted);
    std::lock_guard lock(state->mutex);
    state->connected = true;
    state->write_enabled = true;
    return SocketResult{accepted, 0};
}

SocketResult Recv(SOCKET s, std::span<std::byte> buffer) {
    const ssize_t got = ::recv(s, buffer.data(), buffer.size(), 0);
    const int err = errno;
    if (auto state = FindSocket(s, false)) {
        std::lock_guard lock(state->mutex);
        AfterRecv(*state, got, err);
    }
    if (got < 0)
        return Failure(err);
    return SocketResult{static_cast<int>(got), 0};
}

SocketResult Recv(SOCKET s, char* buffer, int length) {
    if (length < 0)
        return SocketResult{SOCKET_ERROR, WSAEINVAL};
    return Recv(s, std::as_writable_bytes(std::span(buffer, static_cast<std::size_t>(length))));
}

SocketResult Send(SOCKET s, std::span<const std::byte> data) {
    const ssize_t sent = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    const int err = errno;
    // A short send filled the buffer just as a would-block would have (a non-blocking send
    // here stops where the buffer is full, where Windows takes all or fails).
    const bool full =
        sent < 0 ? (err == EAGAIN || err == ENOBUFS) : static_cast<std::size_t>(sent) < data.size();
    if (full || sent < 0) {
        if (auto state = FindSocket(s, false)) {
            std::lock_guard lock(state->mutex);
            if (full) {
                state->write_enabled = true; // FD_WRITE comes when room comes back
                state->writable = false;
            }
            if (full || NoteAbort(*state, err))
                state->Kick();
        }
    }
    if (sent < 0)
        return Failure(err);
    return SocketResult{static_cast<int>(sent), 0};
}

SocketResult Send(SOCKET s, const char* data, int length) {
    if (length < 0)
        return SocketResult{SOCKET_ERROR, WSAEINVAL};
    return Send(s, std::as_bytes(std::span(data, static_cast<std::size_t>(length))));
}

SocketResult UnacknowledgedBytes(SOCKET s) {
    int bytes = 0;
    if (::ioctl(s, SIOCOUTQ, &bytes) != 0)
        return Failure(errno);
    return SocketResult{bytes, 0};
}

SocketResult PeerWindow(SOCKET s) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return Failure(errno);
    // A system older than the field fills less of the structure.
    if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd))
        return SocketResult{SOCKET_ERROR, WSAEOPNOTSUPP};
    // TCP_INFO answers for any TCP socket; only a connected one has a peer. The states are
    // the kernel's (1 established, 8 closed by the peer), which no header here exports.
    constexpr std::uint8_t kEstablished = 1;
    constexpr std::uint8_t kCloseWait = 8;
    if (info.tcpi_state != kEstablished && info.tcpi_state != kCloseWait)
        return SocketResult{SOCKET_ERROR, WSAENOTCONN};
    return SocketResult{static_cast<int>(std::min<std::uint32_t>(info.tcpi_snd_wnd, INT_MAX)), 0};
}

int LimitRetransmitWait(SOCKET s, std::chrono::milliseconds most) {
    // TCP_RTO_MAX_MS, which this system's headers may not name yet.
    constexpr int kRetransmitWaitMost = 44;
    if (most.count() < 1000 || most.count() > 120000)
        return WSAEINVAL;
    const int value = static_cast<int>(most.count());
    if (::setsockopt(s, IPPROTO_TCP, kRetransmitWaitMost, &value, sizeof(value)) != 0)
        return Failure(errno).error;
    return 0;
}

NetworkEvents EnumNetworkEvents(SOCKET s, int* error) {
    auto state = FindSocket(s, false);
    if (error)
        *error = state ? 0 : WSAENOTSOCK;
    if (!state)
        return {};
    std::lock_guard lock(state->mutex);
    return TakeEvents(*state);
}

SocketEvents::SocketEvents(FromFd, int fd) : kick_fd_(fd), id_(NextId()) {}

SocketEvents::SocketEvents() : SocketEvents(FromFd{}, detail::MakeEventFd()) {
    if (kick_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

std::unique_ptr<SocketEvents> SocketEvents::Create(int* error) {
    const int fd = detail::MakeEventFd();
    if (fd < 0) {
        if (error)
            *error = WsaErrorFromErrno(errno);
        return nullptr;
    }
    if (error)
        *error = 0;
    return std::unique_ptr<SocketEvents>(new SocketEvents(FromFd{}, fd));
}

SocketEvents::~SocketEvents() {
    if (auto state = Bound()) {
        std::lock_guard lock(state->mutex);
        if (state->owner == id_)
            Unselect(*state);
    }
    if (kick_fd_ >= 0)
        ::close(kick_fd_);
}

std::shared_ptr<SocketState> SocketEvents::Bound() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int SocketEvents::Select(SOCKET s, long mask) {
    if ((mask & ~kKnownEvents) != 0)
        return WSAEINVAL;
    auto state = FindSocket(s, true);
    if (!state)
        return WSAENOTSOCK;
    std::lock_guard self(mutex_);
    if (state_ && state_ != state) {
        std::lock_guard old(state_->mutex);
        if (state_->owner == id_)
            Unselect(*state_);
    }
    state_ = state;
    std::lock_guard lock(state->mutex);
    if (state->owner != id_)
        state->Kick(); // the object selected before loses the socket
    state->owner = id_;
    state->owner_kick = kick_fd_;
    state->owner_waiting = &waiting_;
    state->mask = mask;
    // Selecting looks again for pending connections and unread data.
    state->read_enabled = true;
    state->accept_enabled = true;
    state->Kick(); // a thread blocked on this object polls the new selection
    return 0;
}

NetworkEvents SocketEvents::Enum(int* error) {
    auto state = Bound();
    if (error)
        *error = state ? 0 : WSAENOTSOCK;
    if (!state)
        return {};
    std::lock_guard lock(state->mutex);
    if (state->closed || state->owner != id_)
        return {};
    return TakeEvents(*state);
}

SOCKET SocketEvents::Socket() const {
    auto state = Bound();
    return state ? state->fd : INVALID_SOCKET;
}

void SocketEvents::Kick() {
    detail::RaiseEventFd(kick_fd_);
}

bool SocketEvents::TryAcquire() {
    auto state = Bound();
    if (!state)
        return false;
    std::lock_guard lock(state->mutex);
    if (state->closed || state->owner != id_)
        return false;
    return (DueEvents(*state) & state->mask) != 0;
}

std::size_t SocketEvents::PollSet(std::span<pollfd, 2> out) {
    // Counted before the state is read, so that a change made after it kicks this waiter.
    waiting_.fetch_add(1);
    out[0] = pollfd{kick_fd_, POLLIN, 0};
    auto state = Bound();
    if (!state)
        return 1;
    std::lock_guard lock(state->mutex);
    if (state->closed || state->owner != id_)
        return 1;
    // A change made between TryAcquire and the count above did not kick: see it here.
    if ((DueEvents(*state) & state->mask) != 0)
        detail::RaiseEventFd(kick_fd_);
    const short events = PollEvents(*state);
    if (events == 0)
        return 1;
    out[1] = pollfd{state->fd, events, 0};
    return 2;
}

void SocketEvents::Polled(std::span<const pollfd> entries) {
    waiting_.fetch_sub(1);
    if (!entries.empty() && (entries[0].revents & POLLIN))
        detail::DrainEventFd(kick_fd_);
    if (entries.size() < 2)
        return;
    auto state = Bound();
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    if (state->owner == id_ && state->fd == entries[1].fd)
        Record(*state, entries[1].events, entries[1].revents);
}

} // namespace mvr::sync
