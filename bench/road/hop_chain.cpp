/*
 * Builds the chain declared in its header: Connect makes one socket pair per hop, and the
 * constructor starts one thread per pair running Joint. Joint i reads a fixed-size request from
 * the far side of hop i, passes it to the near side of hop i+1 and relays the answer back; the
 * last joint answers with answer_ bytes of 'a'. RoundTrip writes out_ into the first hop and reads
 * in_ back. Messages carry no framing, so every side relies on the fixed request and answer sizes.
 */
#include "bench/road/hop_chain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mvr::bench {
namespace {

// Both helpers loop until every byte has moved, retrying on EINTR; any error, or recv returning
// zero on a closed peer, gives false.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

HopChain::Pair HopChain::Connect(Hop hop) {
    Pair pair;
    if (hop == Hop::unix_socket) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // A Unix hop needs no listener and returns before NoDelay, which applies only to TCP.
        return {fds[0], fds[1]};
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 so the kernel picks a free one; getsockname writes it back into `a` for the
    // connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ::close(listener);
        throw std::runtime_error("no loopback listener");
    }
    pair.near = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(pair.near, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(listener);
        ::close(pair.near);
        throw std::runtime_error("no loopback connection");
    }
    // The accept comes after the connect because the listen backlog of 1 already holds that
    // finished connection; the listener serves only this one.
    pair.far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    NoDelay(pair.near);
    NoDelay(pair.far);
    return pair;
}

HopChain::HopChain(std::vector<Hop> hops, std::size_t request, std::size_t answer)
    : request_(request), answer_(answer), out_(request, 'o'), in_(answer, ' ') {
    for (const Hop hop : hops)
        pairs_.push_back(Connect(hop));
    // Threads start only once every pair exists, since a joint reads pairs_[index + 1] and a
    // vector growing under it would move its elements.
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        joints_.emplace_back([this, i] { Joint(i); });
}

HopChain::~HopChain() {
    // Shutting the client's hop down ends each joint in turn.
    for (const Pair& pair : pairs_)
        ::shutdown(pair.near, SHUT_RDWR);
    for (auto& joint : joints_)
        joint.join();
    for (const Pair& pair : pairs_) {
        ::close(pair.near);
        ::close(pair.far);
    }
}

// The far side of hop `index`: passes each request on to the next hop and its answer back;
// the last one answers itself.
void HopChain::Joint(std::size_t index) {
    // Each joint sizes its own buffers once, so a message is read and passed on without
    // reallocation.
    std::string request(request_, ' ');
    std::string answer(answer_, 'a');
    const bool last = index + 1 == pairs_.size();
    for (;;) {
        if (!ReadAll(pairs_[index].far, request.data(), request.size()))
            break;
        if (!last && (!WriteAll(pairs_[index + 1].near, request.data(), request.size()) ||
                      !ReadAll(pairs_[index + 1].near, answer.data(), answer.size())))
            break;
        if (!WriteAll(pairs_[index].far, answer.data(), answer.size()))
            break;
    }
    // Passes the end on to the next joint, whose read then fails.
    if (!last)
        ::shutdown(pairs_[index + 1].near, SHUT_RDWR);
}

void HopChain::RoundTrip() {
    if (!WriteAll(pairs_.front().near, out_.data(), out_.size()) ||
        !ReadAll(pairs_.front().near, in_.data(), in_.size()))
        throw std::runtime_error("a hop of the echo chain broke");
}

} // namespace mvr::bench
