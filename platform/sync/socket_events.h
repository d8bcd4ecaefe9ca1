#pragma once
// Event-driven sockets with the Windows Sockets meanings (WSAEventSelect and
// WSAEnumNetworkEvents) over plain non-blocking POSIX sockets, IPv4 or IPv6.
//
// A socket has at most one selection: a SocketEvents object and a mask. The object is
// signalled while a selected network event is recorded and waits in WaitForMultiple like
// an event; EnumNetworkEvents(socket) reports and clears the recorded events:
//  - FD_ACCEPT while a connection is pending; again after each Accept.
//  - FD_CONNECT once when a Connect finishes, with its error (WSAECONNREFUSED, ...).
//  - FD_READ while data is there to read; again after each Recv.
//  - FD_WRITE once when the socket becomes connected (connect or accept), then again only
//    after a Send failed with WSAEWOULDBLOCK (or WSAENOBUFS), or sent less than it was
//    given (the buffer is full), and room came back.
//  - FD_OOB may be selected and is never reported.
//  - FD_CLOSE once, after all buffered data has been read: error 0 for a graceful close,
//    WSAECONNRESET for a reset (reported at once, data or not), WSAECONNABORTED for a
//    connection the stack gave up on. While FD_READ is not selected a graceful close is
//    reported at once too, whatever is left unread (Recv still returns it).
// Selecting re-checks FD_ACCEPT and FD_READ at once, as Windows does.
//
// The re-enabling needs the socket calls below (Recv, Send, Accept, Connect, Listen,
// CloseSocket) rather than the plain system calls; use them on every selected socket.
// bind, setsockopt, shutdown and getpeername may be called directly
// (WsaErrorFromErrno(errno) gives their error).
#include "platform/sync/wait.h"
#include "platform/sync/wsa_errors.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <sys/socket.h>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr long FD_READ = 1;
inline constexpr long FD_WRITE = 2;
inline constexpr long FD_OOB = 4;
inline constexpr long FD_ACCEPT = 8;
inline constexpr long FD_CONNECT = 16;
inline constexpr long FD_CLOSE = 32;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

namespace mvr::sync {

// What EnumNetworkEvents gives: the events recorded and an error per event bit.
struct NetworkEvents {
    long events = 0;
    std::array<int, FD_MAX_EVENTS> errors{};

    bool Has(long event) const { return (events & event) != 0; }
    int Error(int bit) const { return errors[static_cast<std::size_t>(bit)]; }
};

// The result of a socket call: a value (a socket, a byte count) and 0 or a WSAE error.
struct SocketResult {
    int value = 0;
    int error = 0;

    bool ok() const { return error == 0; }
};

class SocketEvents;
struct SocketState; // what a socket records: its selection and its network events

// A TCP socket (AF_INET or AF_INET6), non-blocking, close-on-exec.
SocketResult OpenSocket(int family);
// Closes the socket and forgets its selection; 0 or WSAENOTSOCK.
int CloseSocket(SOCKET s);
// 0 or the error. The socket keeps listening: FD_ACCEPT reports connections.
int Listen(SOCKET s, int backlog);
// Starts a connection: 0 when it completed at once, WSAEWOULDBLOCK while it goes on
// (FD_CONNECT reports its end either way), or another error.
int Connect(SOCKET s, const sockaddr* address, socklen_t length);
// A pending connection as a new non-blocking socket (value), or WSAEWOULDBLOCK. The new
// socket has no selection of its own; it reports FD_WRITE once it is selected.
SocketResult Accept(SOCKET s, sockaddr* peer = nullptr, socklen_t* peer_length = nullptr);
// Bytes received (0: the peer closed gracefully) or the error (WSAEWOULDBLOCK, ...).
SocketResult Recv(SOCKET s, std::span<std::byte> buffer);
SocketResult Recv(SOCKET s, char* buffer, int length);
// Bytes sent (fewer than given when the buffer filled up) or the error. Never raises SIGPIPE.
SocketResult Send(SOCKET s, std::span<const std::byte> data);
SocketResult Send(SOCKET s, const char* data, int length);
// Bytes given to Send on a connected TCP socket that its peer has not acknowledged yet (those
// still in the buffer unsent among them), or the error: what a sender can know of how much
// the peer took of what it sent.
SocketResult UnacknowledgedBytes(SOCKET s);
// The receive window the peer of a connected TCP socket last advertised, in bytes (0 while
// its buffers are full), or the error (WSAEOPNOTSUPP from a system too old to tell it).
SocketResult PeerWindow(SOCKET s);
// Asks the system to wait at most `most` between two retransmissions of a TCP socket, and
// between two probes of the window its peer keeps closed (a probe is otherwise sent twice as
// late as the one before, up to two minutes): 0, or the error (WSAEINVAL below one second
// or above two minutes, WSAENOPROTOOPT from a system without the option).
int LimitRetransmitWait(SOCKET s, std::chrono::milliseconds most);

// Reports and clears the socket's recorded network events (of its current mask).
// A socket without a selection gives no events; an unknown socket WSAENOTSOCK in *error.
NetworkEvents EnumNetworkEvents(SOCKET s, int* error = nullptr);

// The network event object (WSACreateEvent): waitable, and bound to one socket and a mask
// by Select (WSAEventSelect). Meant for one waiting thread at a time.
class SocketEvents final : public Waitable {
public:
    // Throws std::system_error when no descriptor can be had.
    SocketEvents();
    static std::unique_ptr<SocketEvents> Create(int* error);
    ~SocketEvents() override; // drops its selection
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    // Selects `mask` (FD_ bits; 0 for none) on `s` with this object, replacing the socket's
    // earlier selection (whatever object it used). An object serves one socket: selecting
    // another socket drops the first one's selection. 0 or WSAENOTSOCK / WSAEINVAL.
    int Select(SOCKET s, long mask);
    // EnumNetworkEvents for the socket this object is selected on.
    NetworkEvents Enum(int* error = nullptr);
    SOCKET Socket() const;

    bool TryAcquire() override;
    std::size_t PollSet(std::span<pollfd, 2> out) override;
    void Polled(std::span<const pollfd> entries) override;
    bool AsksKernel() const override { return true; }

    // Wakes a thread waiting on this object so that it looks at the socket again.
    void Kick();

private:
    struct FromFd {};
    SocketEvents(FromFd, int fd);
    std::shared_ptr<SocketState> Bound() const;

    int kick_fd_;
    std::uint64_t id_;
    // Threads between PollSet and Polled: only they need the kick descriptor raised.
    std::atomic<int> waiting_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<SocketState> state_;
};

// Owns a socket: CloseSocket on destruction.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET s) : s_(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : s_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    SOCKET release() {
        SOCKET s = s_;
        s_ = INVALID_SOCKET;
        return s;
    }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET)
            CloseSocket(s_);
        s_ = s;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

} // namespace mvr::sync
