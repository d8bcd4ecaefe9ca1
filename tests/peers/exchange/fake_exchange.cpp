/*
 * Owns the exchange's listening socket and its two peer lines. The constructor binds and listens
 * on loopback at once. AcceptControl takes one gateway connection as the control line, ConnectData
 * opens the data line to the gateway, and ReadData reads one whole data frame from it. Each wait
 * is bounded by the caller's wait_ms.
 */
#include "tests/peers/exchange/fake_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace mvr::peers {

FakeExchange::FakeExchange(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A fixed port is taken again at once after a run, whatever its old lines still wait for.
    const int one = 1;
    // Port 0 asks the system for a free port, so only a fixed port needs the option.
    if (listener_ >= 0 && port != 0)
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // getsockname learns the port actually bound, which matters when port 0 asked for any free
    // one.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // errno is read before StopListening, because its close could change it.
        const std::string why = std::strerror(errno);
        StopListening();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    port_ = ntohs(a.sin_port);
}

FakeExchange::~FakeExchange() {
    StopListening();
}

void FakeExchange::StopListening() {
    // std::exchange marks the listener closed, so a second call or the destructor does nothing.
    if (listener_ >= 0)
        ::close(std::exchange(listener_, -1));
}

bool FakeExchange::AcceptControl(int wait_ms) {
    pollfd p{listener_, POLLIN, 0};
    // A closed listener, or nothing pending within wait_ms, gives false without accepting.
    if (listener_ < 0 || ::poll(&p, 1, wait_ms) != 1)
        return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    control_ = PeerSocket(fd);
    return true;
}

bool FakeExchange::ConnectData(std::uint16_t gateway_data_port, const char* from) {
    auto s = PeerSocket::ConnectTo(gateway_data_port, from);
    if (!s)
        return false;
    data_ = std::move(*s);
    return true;
}

std::optional<std::string> FakeExchange::ReadData(int wait_ms) {
    auto header = data_.ReadExactly(4, wait_ms);
    if (!header)
        return std::nullopt;
    int n = 0;
    // The three characters after SOH are read as the length. The body is that many bytes plus one,
    // and the whole frame, header included, is returned.
    for (const char c : header->substr(1))
        n = n * 10 + (c - '0');
    if (n < 0 || n > 999)
        return std::nullopt;
    auto body = data_.ReadExactly(static_cast<std::size_t>(n) + 1, wait_ms);
    if (!body)
        return std::nullopt;
    return *header + *body;
}

} // namespace mvr::peers
