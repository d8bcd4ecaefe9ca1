/*
 * Relays one Unix-socket connection at a time between a test client and a server, passing
 * client-to-server bytes at once but limiting server-to-client bytes to `rate` bytes per second.
 * The constructor binds the listening path and starts a thread running Run, which accepts a
 * client, connects to the server path and hands both to Pass until either side closes or `stop_`
 * is set. The destructor sets `stop_` and joins; each wait polls with a short timeout so the flag
 * is seen quickly.
 */
#include "tests/platform/rpc/slow_relay.h"

#include "platform/sync/unique_fd.h"
#include "tests/platform/rpc/unix_socket.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>

namespace mvr::rpc::test {
namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `data`, waiting for room a moment at a time; false once `fd` has gone.
bool WriteAll(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop) {
    while (size > 0 && !stop) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT lets the loop
        // recheck `stop` between 10 ms polls.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // False also when `stop` ends the loop with bytes left.
    return size == 0;
}

} // namespace

SlowRelay::SlowRelay(const std::string& path, std::string server_path, std::size_t rate)
    : server_path_(std::move(server_path)), rate_(rate) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // On bind or listen failure the listener becomes -1, so Run returns at once and nothing is
    // relayed.
    if (listener_ >= 0 && (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                           listen(listener_, 1) != 0)) {
        close(listener_);
        listener_ = -1;
    }
    thread_ = std::thread([this] { Run(); });
}

SlowRelay::~SlowRelay() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0)
        close(listener_);
}

void SlowRelay::Run() {
    while (!stop_ && listener_ >= 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        // If accept or connect fails, whichever fd opened is closed at the end of the iteration
        // and the loop waits for the next client.
        const UniqueFd client(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        const UniqueFd server(ConnectUnix(server_path_));
        if (client && server)
            Pass(client.get(), server.get());
    }
}

void SlowRelay::Pass(int client, int server) {
    std::array<char, 64 * 1024> buffer{};
    const auto start = Clock::now();
    std::size_t spent = 0; // of what the rate allowed: a line idle for a while sends no faster
    while (!stop_) {
        // What the rate allows by now, a little at a time.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        const std::size_t due = static_cast<std::size_t>(elapsed.count()) * rate_ / 1000000;
        // Example: with rate 1000 and 5 s idle, due is 5000, so spent rises to 4900 and allowed is
        // 100, a burst of at most rate/10.
        spent = std::max(spent, due - std::min(due, rate_ / 10));
        const std::size_t allowed = std::min(due - std::min(due, spent), buffer.size());
        pollfd ends[2] = {{client, POLLIN, 0},
                          {server, static_cast<short>(allowed ? POLLIN : 0), 0}};
        if (poll(ends, 2, 10) < 0 && errno != EINTR)
            return;
        // Client data is forwarded without any rate limit.
        if (ends[0].revents != 0) {
            const ssize_t n = recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;
            if (n > 0 && !WriteAll(server, buffer.data(), static_cast<std::size_t>(n), stop_))
                return;
        }
        if (allowed == 0 || ends[1].revents == 0)
            continue;
        // Reading at most `allowed` keeps uncovered bytes in the socket, not the buffer.
        const ssize_t n = recv(server, buffer.data(), allowed, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n <= 0)
            continue;
        if (!WriteAll(client, buffer.data(), static_cast<std::size_t>(n), stop_))
            return;
        spent += static_cast<std::size_t>(n);
        passed_ += static_cast<std::size_t>(n);
    }
}

} // namespace mvr::rpc::test
