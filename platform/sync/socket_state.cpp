#include "platform/sync/socket_state.h"

#include "platform/sync/detail.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <unordered_map>

namespace mvr::sync {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<SOCKET, std::shared_ptr<SocketState>> sockets;
};

Table& Sockets() {
    static Table table;
    return table;
}

int SocketOption(SOCKET s, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(s, SOL_SOCKET, name, &value, &length) != 0)
        return -1;
    return value;
}

// A socket made without OpenSocket/Accept: learn what it is now.
void Adopt(SocketState& state) {
    state.listening = SocketOption(state.fd, SO_ACCEPTCONN) == 1;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    state.connected = !state.listening &&
                      ::getpeername(state.fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    state.write_enabled = state.connected;
}

// The FD_CLOSE error for the socket error that ended a connection.
int CloseError(int err) {
    switch (err) {
    case 0:
        return 0;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    default:
        return WSAECONNABORTED;
    }
}

// Unread bytes once the peer has closed, when poll's POLLIN no longer tells data from the
// end of the stream. Nothing more can come, so an empty socket stays drained.
int Unread(SocketState& state) {
    if (state.drained)
        return 0;
    int count = 0;
    if (::ioctl(state.fd, FIONREAD, &count) != 0)
        count = 0;
    state.drained = count == 0;
    return count;
}

void FinishConnect(SocketState& state) {
    const int err = SocketOption(state.fd, SO_ERROR);
    state.connect_pending = false;
    state.connect_done = true;
    // A reset means the connection was made and lost before anyone looked: FD_CONNECT
    // succeeds and FD_CLOSE reports the reset. A refused connection gets ECONNREFUSED.
    const bool made = err == 0 || err == ECONNRESET || err == EPIPE;
    state.connect_error = made ? 0 : WsaErrorFromErrno(err < 0 ? errno : err);
    if (made) {
        state.connected = true;
        state.write_enabled = true;
        if (err != 0) {
            state.close_error = WSAECONNRESET;
            state.peer_closed = state.hung_up = true;
        }
    } else {
        state.close_reported = true; // a connection never made does not close
    }
}

void NoteHangUp(SocketState& state, short revents) {
    if (revents & POLLRDHUP)
        state.peer_closed = true;
    if (revents & (POLLHUP | POLLERR)) {
        state.peer_closed = true;
        state.hung_up = true;
    }
    if ((revents & POLLERR) && state.close_error == 0)
        state.close_error = CloseError(SocketOption(state.fd, SO_ERROR));
}

long ConnectedEvents(SocketState& state) {
    long due = 0;
    const bool reset = state.close_error != 0;
    // A close waits for the data before it only while the owner reads: an owner that does
    // not select FD_READ would never drain it and never hear of the close.
    const bool reads = (state.mask & FD_READ) != 0;
    // Until the peer closes, POLLIN means data; after, only the count tells.
    const bool wants_count =
        state.peer_closed && !reset && reads && (state.read_enabled || !state.close_reported);
    const int unread = wants_count ? Unread(state) : 0;
    const bool data = state.peer_closed ? unread > 0 : state.readable;
    if (state.read_enabled && data && !reset)
        due |= FD_READ;
    if (state.write_enabled && state.writable && !state.hung_up)
        due |= FD_WRITE;
    if (!state.close_reported && state.peer_closed && (unread == 0 || reset || !reads))
        due |= FD_CLOSE;
    return due;
}

// Asks the kernel about the socket now, for a caller that did not wait first.
void Look(SocketState& state) {
    pollfd p{state.fd, POLLIN | POLLOUT | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) >= 0)
        Record(state, p.events, p.revents);
}

} // namespace

void SocketState::Kick() const {
    // A waiter that is not blocked looks at the state before it blocks again.
    if (owner_kick >= 0 && owner_waiting && owner_waiting->load() > 0)
        detail::RaiseEventFd(owner_kick);
}

std::shared_ptr<SocketState> FindSocket(SOCKET s, bool create) {
    auto& table = Sockets();
    std::lock_guard lock(table.mutex);
    if (auto it = table.sockets.find(s); it != table.sockets.end())
        return it->second;
    if (!create || s < 0 || SocketOption(s, SO_TYPE) < 0)
        return nullptr;
    auto state = std::make_shared<SocketState>(s);
    Adopt(*state);
    table.sockets[s] = state;
    return state;
}

std::shared_ptr<SocketState> RegisterSocket(SOCKET s) {
    auto state = std::make_shared<SocketState>(s);
    auto& table = Sockets();
    std::lock_guard lock(table.mutex);
    table.sockets[s] = state;
    return state;
}

std::shared_ptr<SocketState> UnregisterSocket(SOCKET s) {
    std::shared_ptr<SocketState> state;
    {
        auto& table = Sockets();
        std::lock_guard lock(table.mutex);
        auto it = table.sockets.find(s);
        if (it == table.sockets.end())
            return nullptr;
        state = std::move(it->second);
        table.sockets.erase(it);
    }
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->Kick();
    return state;
}

void Record(SocketState& state, short asked, short revents) {
    if (state.closed || (revents & POLLNVAL))
        return;
    if (state.connect_pending && (revents & (POLLOUT | POLLERR | POLLHUP)))
        FinishConnect(state);
    if (state.listening) {
        if (asked & POLLIN)
            state.readable = (revents & POLLIN) != 0;
        return;
    }
    if (!state.connected)
        return;
    NoteHangUp(state, revents);
    if (asked & POLLIN)
        state.readable = (revents & POLLIN) != 0;
    if (asked & POLLOUT)
        state.writable = (revents & POLLOUT) != 0;
}

long DueEvents(SocketState& state) {
    if (state.closed)
        return 0;
    long due = state.connect_done ? FD_CONNECT : 0;
    if (state.listening) {
        if (state.accept_enabled && state.readable)
            due |= FD_ACCEPT;
    } else if (state.connected) {
        due |= ConnectedEvents(state);
    }
    return due;
}

NetworkEvents TakeEvents(SocketState& state) {
    NetworkEvents result;
    if (state.owner == 0)
        return result;
    result.events = DueEvents(state) & state.mask;
    if (result.events == 0 && !state.closed) {
        Look(state);
        result.events = DueEvents(state) & state.mask;
    }
    if (result.Has(FD_READ))
        state.read_enabled = false;
    if (result.Has(FD_ACCEPT))
        state.accept_enabled = false;
    if (result.Has(FD_WRITE))
        state.write_enabled = false;
    if (result.Has(FD_CONNECT)) {
        state.connect_done = false;
        result.errors[FD_CONNECT_BIT] = state.connect_error;
    }
    if (result.Has(FD_CLOSE)) {
        state.close_reported = true;
        result.errors[FD_CLOSE_BIT] = state.close_error;
    }
    return result;
}

short PollEvents(const SocketState& state) {
    if (state.closed || state.owner == 0 || state.mask == 0)
        return 0;
    // A connection under way: its end, and what the connected socket will be asked, so
    // that the poll which sees it made also sees what came with it.
    short events = state.connect_pending ? POLLOUT : 0;
    if (state.listening) {
        if ((state.mask & FD_ACCEPT) && state.accept_enabled)
            events |= POLLIN;
    } else if (state.connected || state.connect_pending) {
        // POLLRDHUP with POLLIN, so that the end of the stream is not taken for data.
        if (!state.peer_closed && (state.mask & FD_READ) && state.read_enabled)
            events |= POLLIN | POLLRDHUP;
        if (!state.peer_closed && (state.mask & FD_CLOSE) && !state.close_reported)
            events |= POLLRDHUP;
        if (!state.hung_up && (state.mask & FD_WRITE) && state.write_enabled)
            events |= POLLOUT;
    }
    return events;
}

} // namespace mvr::sync
