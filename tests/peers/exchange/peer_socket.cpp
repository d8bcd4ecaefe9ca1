/*
 * Implements a loopback TCP client for test peers in which every operation is bounded by a
 * wall-clock deadline. Each public call turns its wait_ms into one steady_clock deadline. It then
 * loops over nonblocking socket calls and uses PollFor to wait for readiness with only the time
 * still left, so retries on EINTR or EAGAIN never stretch the bound. ConnectTo repeats single
 * attempts while the listener refuses. A moved-from PeerSocket holds -1, so only one object closes
 * a descriptor.
 */
#include "tests/peers/exchange/peer_socket.h"
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace mvr::peers {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left, clamped to 0 so a passed deadline makes poll return at once rather than
// wait forever on a negative timeout; 1.7 ms left truncates to 1.
int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True when the fd becomes ready in time; an EINTR restarts the wait with the smaller remaining
// time, while a timeout or any other poll error gives false.
bool PollFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, Remaining(deadline));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

sockaddr_in Loopback(const char* address, std::uint16_t port) {
    // Port 0 lets the kernel choose the local port when TryConnect binds to the `from` address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

} // namespace

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
    // Without the self-check, Close would shut the descriptor before it is taken back.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

namespace {

// One attempt; ECONNREFUSED in *refused when nobody listens yet.
std::optional<PeerSocket> TryConnect(std::uint16_t port, const char* from,
                                     Clock::time_point deadline, bool* refused) {
    *refused = false;
    // Nonblocking, so the connect below can be bounded by PollFor instead of the kernel's own
    // connect timeout.
    PeerSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.IsOpen())
        return std::nullopt;
    const sockaddr_in local = Loopback(from, 0);
    if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::nullopt;
    const sockaddr_in remote = Loopback("127.0.0.1", port);
    int err = 0;
    if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        err = errno;
        // Writability means the pending connect finished; SO_ERROR then holds its result, 0 or an
        // errno such as ECONNREFUSED.
        if (err == EINPROGRESS) {
            if (!PollFor(s.Fd(), POLLOUT, deadline))
                return std::nullopt;
            socklen_t len = sizeof err;
            ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    if (err != 0) {
        *refused = err == ECONNREFUSED;
        return std::nullopt;
    }
    // Disables Nagle's algorithm so short texts leave at once.
    const int one = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

} // namespace

// The gateway listens on its data port only once its control connection stands, so the
// exchange tries again while it is refused, as the real one does.
std::optional<PeerSocket> PeerSocket::ConnectTo(std::uint16_t port, const char* from, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        bool refused = false;
        auto s = TryConnect(port, from, deadline, &refused);
        // Stops on success, on any failure other than refusal, or once the deadline has passed;
        // otherwise it waits 10 ms and tries again.
        if (s || !refused || Clock::now() >= deadline)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool PeerSocket::SendAll(std::string_view bytes, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A zero return or a hard error ends with false; a full send buffer waits for room until
        // the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && PollFor(fd_, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

std::optional<std::string> PeerSocket::ReadExactly(std::size_t count, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        // A zero return means the peer closed before count bytes came, which gives nullopt.
        const ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && PollFor(fd_, POLLIN, deadline))
            continue;
        return std::nullopt;
    }
    return out;
}

bool PeerSocket::WaitClosedByPeer(int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // End of stream or any hard error such as a reset counts as closed; data read here is
        // dropped and the loop reads on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (n > 0)
            continue;
        if (!PollFor(fd_, POLLIN, deadline))
            return false;
    }
}

bool PeerSocket::QuietFor(int wait_ms) {
    // Any readable event within the bound, whether data or a hangup, counts as not quiet.
    return !PollFor(fd_, POLLIN, Clock::now() + std::chrono::milliseconds(wait_ms));
}

void PeerSocket::Close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

void PeerSocket::Reset() {
    if (fd_ < 0)
        return;
    // A linger of zero seconds makes close send a reset and discard unsent data.
    const linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    Close();
}

std::uint16_t FreePort() {
    return test::FreePort();
}

} // namespace mvr::peers
