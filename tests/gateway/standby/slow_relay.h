#pragma once
// A relay between the standby and the primary that forwards what the primary sends at a
// fixed pace, as a standby behind a slow line gets it: its own end of the primary's connection
// has a small receive buffer and reads only so many bytes a second, so the window it
// advertises stays closed for seconds at a time. What the standby sends goes through at once.
// One connection at a time; when either side ends it, the relay ends the other and waits for
// the standby to connect again.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mvr4::server::backup::test {

class SlowRelay {
public:
    struct Line {
        std::uint16_t primary_port;
        int receive_buffer; // SO_RCVBUF of the relay's end of the primary's connection
        int segment;        // TCP_MAXSEG it asks of the primary
        std::size_t rate;   // bytes a second it forwards
    };

    explicit SlowRelay(const Line& line) : line_(line), rate_(line.rate) {
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local = Loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        ::listen(listener_, 1);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    // Where the standby connects.
    std::uint16_t Port() const { return port_; }
    // How many connections of the standby it has carried.
    int Connections() const { return connections_.load(); }
    // From now on it forwards this many bytes a second (0: as fast as they come).
    void SetRate(std::size_t rate) { rate_ = rate; }

private:
    using Clock = std::chrono::steady_clock;

    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int standby = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (standby < 0)
                continue;
            const int primary = ConnectToPrimary();
            if (primary >= 0) {
                ++connections_;
                Carry(standby, primary);
                ::close(primary);
            }
            ::close(standby);
        }
    }

    int ConnectToPrimary() const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &line_.receive_buffer, sizeof line_.receive_buffer);
        ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &line_.segment, sizeof line_.segment);
        sockaddr_in from = Loopback(0);
        sockaddr_in to = Loopback(line_.primary_port);
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    // Forwards both ways until either side ends the connection or the relay stops.
    void Carry(int standby, int primary) {
        constexpr auto kTick = std::chrono::milliseconds(100);
        char buffer[4096];
        double budget = 0;
        auto last = Clock::now();
        while (!stop_) {
            const auto now = Clock::now();
            const std::size_t rate = rate_.load();
            // At most a tick's worth at a time: the pace holds within each second.
            const double tick =
                static_cast<double>(rate) * std::chrono::duration<double>(kTick).count();
            budget = std::min(budget + static_cast<double>(rate) *
                                           std::chrono::duration<double>(now - last).count(),
                              tick);
            last = now;
            const std::size_t may =
                rate == 0
                    ? sizeof buffer
                    : std::min(sizeof buffer, static_cast<std::size_t>(std::max(budget, 0.0)));
            // The primary's side is looked at only when the pace lets it be read.
            pollfd p[2] = {{standby, POLLIN, 0},
                           {primary, static_cast<short>(may > 0 ? POLLIN : 0), 0}};
            ::poll(p, 2, 10);
            if (p[0].revents != 0) {
                const ssize_t got = ::recv(standby, buffer, sizeof buffer, 0);
                if (got <= 0 || !SendAll(primary, buffer, static_cast<std::size_t>(got)))
                    return;
            }
            if ((p[1].revents & (POLLHUP | POLLERR)) != 0 && may == 0)
                return;
            if (p[1].revents == 0)
                continue;
            const ssize_t got = ::recv(primary, buffer, may, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return;
            if (got > 0) {
                budget -= static_cast<double>(got);
                if (!SendAll(standby, buffer, static_cast<std::size_t>(got)))
                    return;
            }
        }
    }

    static bool SendAll(int s, const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t sent = ::send(s, data, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            length -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    const Line line_;
    std::atomic<std::size_t> rate_;
    const int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace mvr4::server::backup::test
