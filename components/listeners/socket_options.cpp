/*
 * Thin wrappers over POSIX socket calls: setting and reading int options, forcing an abortive
 * close with a zero linger, turning IPv4 addresses into and out of dotted text, and bounded waits
 * for the send queue to empty or for the socket to become writable. Failures of setsockopt come
 * back as WSAE codes mapped from errno, so callers keep one Windows-style error model.
 */
#include "components/listeners/socket_options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

namespace mvr::listeners {

int SetOption(SOCKET s, int level, int name, int value) {
    return ::setsockopt(s, level, name, &value, sizeof value) == 0 ? 0
                                                                   : sync::WsaErrorFromErrno(errno);
}

int SetLingerZero(SOCKET s) {
    // Linger on with a zero time-out makes close reset the connection and drop anything still
    // queued.
    const linger value{1, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0
               ? 0
               : sync::WsaErrorFromErrno(errno);
}

std::optional<int> GetOption(SOCKET s, int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(s, level, name, &value, &size) != 0)
        return std::nullopt;
    return value;
}

std::optional<sockaddr_in> DottedAddress(const std::string& text, std::uint16_t port) {
    const in_addr_t address = ::inet_addr(text.c_str());
    if (address == INADDR_NONE)
        return std::nullopt;
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = address;
    return out;
}

std::string DottedText(const sockaddr_in& address) {
    // Zero-filled, so a failed inet_ntop yields an empty string.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

void DrainSendQueue(SOCKET s, DWORD timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;
        // SIOCOUTQ gives the bytes the kernel still holds for sending; a failed ioctl or an empty
        // queue ends the wait at once.
        if (::ioctl(s, SIOCOUTQ, &queued) != 0 || queued <= 0)
            return;
        if (std::chrono::steady_clock::now() >= until)
            return;
        // Checks every millisecond until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitWritable(SOCKET s, DWORD timeout_ms) {
    pollfd fd{s, POLLOUT, 0};
    // poll takes an int, so larger DWORD values are clamped; 0xFFFFFFFF would otherwise turn
    // negative, which poll treats as no time-out.
    const int timeout = timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
    const int n = ::poll(&fd, 1, timeout);
    // Both time-out (0) and poll failure (-1) give false.
    return n > 0;
}

void TraceOptions(SOCKET s, const Reporter& reports, std::u16string_view function) {
    // An option that cannot be read is skipped without a trace line.
    if (const auto v = GetOption(s, SOL_SOCKET, SO_SNDBUF))
        reports.TraceF(function, u"getsockopt(SO_SNDBUF = %d)", *v);
    if (const auto v = GetOption(s, SOL_SOCKET, SO_RCVBUF))
        reports.TraceF(function, u"getsockopt(SO_RCVBUF = %d)", *v);
    if (const auto v = GetOption(s, IPPROTO_TCP, TCP_NODELAY))
        reports.TraceF(function, u"getsockopt(TCP_NODELAY = %d)", *v);
}

} // namespace mvr::listeners
