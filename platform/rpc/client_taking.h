#pragma once
// What a client took of the bytes its connection's socket was handed, as the system tells,
// and whether it has taken none of what it owes for longer than its pace allows (see
// sync::TakingPace, the rule the standby link keeps too).
// - Over TCP (TLS or plain) what it took is what its end acknowledged, and the window it
//   advertises tells its pace.
// - On the Unix socket it is what it read: the bytes handed to the socket less those the
//   socket still holds for it. The system's socket diagnostics tell those to the byte; where
//   they cannot (the client in another network namespace), the socket's own count stands in,
//   which falls only as the client reads a whole write (16 KiB there, see WriteSize), so a
//   client must read one within the time-out there.
// - With no socket to ask, what went to the stream counts as taken.
// A client owes what its socket holds for it while something waits for it to take it:
// messages behind its full socket, or a callback it has not taken yet (with no socket, what
// waits to be sent). What it leaves unread with nothing waiting, it is not held to, as its
// system takes it over TCP.
// Loop thread only; times are the loop's running time.
#include "platform/sync/socket_peer.h"
#include "platform/sync/taking_pace.h"

#include <kj/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mvr::rpc::detail {

class ClientTaking {
public:
    // `socket`: the connection's descriptor, when known; `timeout`: how long a client may
    // take nothing before it has shown its pace.
    ClientTaking(std::optional<int> socket, kj::Duration timeout, kj::TimePoint now);

    // `bytes` more were handed to the socket (a write of the stream that has ended).
    void Handed(std::size_t bytes) { handed_ += bytes; }
    // The most the next write may hand the socket with what was handed still known once it
    // ends: at least `least`, more where the socket takes it whole at once or where what
    // the client took is told otherwise, never more than `most`.
    std::size_t WriteSize(std::size_t least, std::size_t most) const;
    // Where the bytes handed so far end, in the count Taken() gives: once Taken() reaches it,
    // the client has taken all of them.
    std::uint64_t End();
    // A look at the socket; `waiting`: something waits for the client to take it (messages
    // behind its full socket, or a callback).
    void Look(kj::TimePoint now, bool waiting);
    // What the client took, in all, as of the last look.
    std::uint64_t Taken() const { return taken_; }
    // Owing bytes, it has taken none for longer than it is allowed.
    bool Overdue(kj::TimePoint now) const;

private:
    enum class Kind { none, tcp, unix_socket };
    // What the client took, and what it was given, in all (in the same count).
    struct Count {
        std::uint64_t taken;
        std::uint64_t given;
        std::optional<std::uint64_t> room;
    };
    std::optional<Count> Ask();

    const std::optional<int> socket_;
    Kind kind_ = Kind::none;
    std::optional<sync::UnixPeer> unix_peer_;
    sync::TakingPace pace_;
    std::uint64_t handed_ = 0;
    std::uint64_t taken_ = 0;
    bool owes_ = false;
};

} // namespace mvr::rpc::detail
