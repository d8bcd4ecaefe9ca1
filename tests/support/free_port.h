#pragma once
// A loopback TCP port that is free now, for a server a test starts. It is taken below the
// range the kernel hands to outgoing connections: a port from that range can be given to
// some other process's connection between the choice and the server's bind, and then the
// server cannot start.
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mvr::test {

// Binds the loopback port (0: any) and releases it; the port bound, 0 when none could be.
inline std::uint16_t BindAndRelease(std::uint16_t wanted) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    socklen_t size = sizeof a;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

inline std::uint16_t FreePort() {
    constexpr unsigned kLowest = 10000;
    unsigned ephemeral_low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
    if (ephemeral_low > kLowest + 1000) {
        // Each process walks the range from its own place, so tests started together
        // seldom try the same ports.
        static std::atomic<unsigned> step{static_cast<unsigned>(::getpid()) * 7919u};
        const unsigned span = ephemeral_low - kLowest;
        for (int tries = 0; tries < 500; ++tries) {
            const auto wanted = static_cast<std::uint16_t>(kLowest + step.fetch_add(1) % span);
            if (BindAndRelease(wanted) == wanted)
                return wanted;
        }
    }
    return BindAndRelease(0);
}

} // namespace mvr::test
