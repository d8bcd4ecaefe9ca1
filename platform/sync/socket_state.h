#pragma once
// What a socket records for its selection, shared by the socket calls and its
// SocketEvents object (internal to the sync library).
#include "platform/sync/socket_events.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace mvr::sync {

struct SocketState {
    explicit SocketState(SOCKET s) : fd(s) {}

    std::mutex mutex;
    const SOCKET fd;
    bool closed = false;

    // The selection: the SocketEvents object's id (0: none), its wake-up descriptor, how
    // many threads are blocked waiting on it, and the mask.
    std::uint64_t owner = 0;
    int owner_kick = -1;
    const std::atomic<int>* owner_waiting = nullptr;
    long mask = 0;

    // What the socket is and what has happened on it.
    bool listening = false;
    bool connected = false;
    bool connect_pending = false; // Connect called, not finished
    bool connect_done = false;    // finished, FD_CONNECT not yet reported
    int connect_error = 0;
    bool peer_closed = false; // the peer will send nothing more
    bool hung_up = false;     // neither direction works any more
    int close_error = 0;      // WSAE error of an abortive close

    // Windows' re-enabling: an event reported stays off until the call that re-enables it.
    bool read_enabled = true;
    bool accept_enabled = true;
    bool write_enabled = false;
    bool close_reported = false;

    // What the kernel last said, kept only while it stays true: readiness can come at any
    // time, but only our own calls take it away, and each of them clears what it may have
    // used up. `readable`: data to read, or a connection to accept; `writable`: room to
    // send; `drained`: the peer has closed and nothing is left to read.
    bool readable = false;
    bool writable = false;
    bool drained = false;

    // Wakes the selected object's waiter, if one is blocked, so that it looks again;
    // caller holds `mutex`.
    void Kick() const;
};

// The socket's record: registered by OpenSocket/Accept, adopted on first Select for a socket
// made elsewhere (create), nullptr when unknown.
std::shared_ptr<SocketState> FindSocket(SOCKET s, bool create);
// Replaces any record left under that descriptor by a fresh one.
std::shared_ptr<SocketState> RegisterSocket(SOCKET s);
// Forgets the record and marks it closed.
std::shared_ptr<SocketState> UnregisterSocket(SOCKET s);

// The caller of each of these holds state.mutex.
// Notes what a poll of the socket for `asked` found (its revents).
void Record(SocketState& state, short asked, short revents);
// The network events due by what is known (whatever the mask). Asks the kernel nothing,
// except how much is left to read once the peer has closed.
long DueEvents(SocketState& state);
// DueEvents limited to the mask, reported and switched off until re-enabled; when nothing
// is known to be due, the socket is looked at once.
NetworkEvents TakeEvents(SocketState& state);
// The poll events that can make another event due; 0 when none can.
short PollEvents(const SocketState& state);

} // namespace mvr::sync
