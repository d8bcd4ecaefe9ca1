#include "platform/sync/socket_peer.h"

#include "platform/sync/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace mvr::sync {
namespace {

// What the socket diagnostics told of one Unix socket.
struct UnixSocketView {
    std::optional<std::uint32_t> peer;   // its peer's inode
    std::optional<std::uint32_t> unread; // bytes it holds that its owner has not read
};

// One attribute of a diagnostics answer: its header, then its value.
struct Attribute {
    std::uint16_t length;
    std::uint16_t type;
};

template <class T> std::optional<T> ValueOf(const char* attribute, std::size_t length) {
    if (length < sizeof(Attribute) + sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, attribute + sizeof(Attribute), sizeof value);
    return value;
}

// Reads the attributes that follow the answer's header.
void ReadAttributes(const char* at, std::size_t left, UnixSocketView& view) {
    constexpr std::size_t kAlign = 4;
    while (left >= sizeof(Attribute)) {
        Attribute head;
        std::memcpy(&head, at, sizeof head);
        if (head.length < sizeof head || head.length > left)
            return;
        if (head.type == UNIX_DIAG_PEER)
            view.peer = ValueOf<std::uint32_t>(at, head.length);
        if (head.type == UNIX_DIAG_RQLEN)
            if (const auto queues = ValueOf<unix_diag_rqlen>(at, head.length))
                view.unread = queues->udiag_rqueue;
        const std::size_t step = (head.length + kAlign - 1) / kAlign * kAlign;
        if (step >= left)
            return;
        at += step;
        left -= step;
    }
}

// Asks the system about the Unix socket `inode` of this network namespace: 0, or the
// error (ENOENT: no such socket here, or no socket diagnostics at all).
int AskAbout(std::uint32_t inode, std::uint32_t show, UnixSocketView& view) {
    const UniqueFd asker(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!asker)
        return errno;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = inode;
    ask.request.udiag_show = show;
    ask.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(asker.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask))
        return errno;
    // The system answers before the request returns: waiting would gain nothing.
    alignas(nlmsghdr) std::array<char, 1024> answer;
    const ssize_t got = ::recv(asker.get(), answer.data(), answer.size(), MSG_DONTWAIT);
    if (got < 0)
        return errno;
    nlmsghdr header;
    if (static_cast<std::size_t>(got) < sizeof header)
        return EPROTO;
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_len > static_cast<std::size_t>(got))
        return EPROTO;
    const char* body = answer.data() + NLMSG_HDRLEN;
    if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error;
        if (header.nlmsg_len < NLMSG_HDRLEN + sizeof error)
            return EPROTO;
        std::memcpy(&error, body, sizeof error);
        return error.error < 0 ? -error.error : EPROTO;
    }
    const std::size_t fixed = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(unix_diag_msg));
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < fixed)
        return EPROTO;
    ReadAttributes(answer.data() + fixed, header.nlmsg_len - fixed, view);
    return 0;
}

// An error that says the system will never tell, rather than that it cannot for now.
bool Never(int error) {
    return error == ENOENT || error == EPROTONOSUPPORT || error == EAFNOSUPPORT ||
           error == EOPNOTSUPP || error == EPROTO;
}

} // namespace

std::optional<TcpTaking> TcpTaken(SOCKET s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::nullopt;
    // A system older than a field fills less of the structure.
    const auto has = [length](std::size_t end) { return length >= end; };
    if (!has(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        return std::nullopt;
    // The kernel's states (1 established, 8 closed by the peer), which no header here exports.
    constexpr std::uint8_t kEstablished = 1;
    constexpr std::uint8_t kCloseWait = 8;
    if (info.tcpi_state != kEstablished && info.tcpi_state != kCloseWait)
        return std::nullopt;
    TcpTaking taking;
    taking.acknowledged = info.tcpi_bytes_acked;
    if (has(offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd))
        taking.room = info.tcpi_snd_wnd;
    return taking;
}

std::optional<std::uint64_t> UnixPeer::Unread() {
    if (unknown_)
        return std::nullopt;
    const auto ask = [this](std::uint32_t inode,
                            std::uint32_t show) -> std::optional<UnixSocketView> {
        UnixSocketView view;
        if (const int error = AskAbout(inode, show, view); error != 0) {
            unknown_ = Never(error);
            return std::nullopt;
        }
        return view;
    };
    if (!peer_) {
        struct stat own {};
        if (::fstat(socket_, &own) != 0 || !S_ISSOCK(own.st_mode)) {
            unknown_ = true;
            return std::nullopt;
        }
        const auto view = ask(static_cast<std::uint32_t>(own.st_ino), UDIAG_SHOW_PEER);
        if (!view)
            return std::nullopt;
        // No peer: it is gone (its close shows as the connection's end).
        if (!view->peer || *view->peer == 0)
            return std::nullopt;
        peer_ = view->peer;
    }
    const auto view = ask(*peer_, UDIAG_SHOW_RQLEN);
    if (!view || !view->unread)
        return std::nullopt;
    return *view->unread;
}

} // namespace mvr::sync
