#pragma once
// What the system tells of how the peer of a connected stream socket takes what is sent on
// it, beyond the bytes the socket still holds for it (UnacknowledgedBytes):
// - on TCP, a count of the bytes the peer acknowledged (the handshake counts one), and the
//   room it advertises;
// - on a Unix socket, the bytes the peer has not read yet. The socket holds what is sent in
//   blocks of up to about 36 KiB, and its own count of what it holds falls only as the peer
//   reads a whole block: a peer reading 1 KB a second is seen to read every half minute. What
//   it read of the block under way only the system's socket diagnostics tell, and only of a
//   peer in the same network namespace.
#include "platform/sync/socket_events.h"

#include <cstdint>
#include <optional>

namespace mvr::sync {

struct TcpTaking {
    std::uint64_t acknowledged = 0;    // bytes, since the connection began
    std::optional<std::uint64_t> room; // the receive window last advertised, when told
};

// None when `s` is no connected TCP socket, or the system too old to tell.
std::optional<TcpTaking> TcpTaken(SOCKET s);

// The peer of a connected Unix stream socket, as the system's socket diagnostics see it.
class UnixPeer {
public:
    explicit UnixPeer(SOCKET s) : socket_(s) {}

    // The bytes sent on the socket that its peer has not read yet; none when the system
    // cannot tell for now (no descriptor to ask with) or at all (no socket diagnostics, or
    // the peer in another network namespace: it is not asked again).
    std::optional<std::uint64_t> Unread();
    // The system has told this socket's peer, and may be asked what it left unread.
    bool Tells() const { return peer_.has_value() && !unknown_; }

private:
    SOCKET socket_;
    std::optional<std::uint32_t> peer_; // its inode, once found
    bool unknown_ = false;
};

} // namespace mvr::sync
