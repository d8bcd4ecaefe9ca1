#pragma once
// What both ends of the replication link do with their socket on the socket thread: select
// its events only when something changed, close it, and wait on the stop event, the command
// semaphore and the socket at once.
#include "platform/sync/semaphore.h"
#include "platform/sync/socket_events.h"

#include <memory>

namespace mvr4::server::backup {

// The socket and mask last selected, so that an unchanged pair is not selected again:
// selecting drops events already recorded (a connect that finished at once).
struct Selection {
    SOCKET socket = INVALID_SOCKET;
    long mask = 0;
};

// Selects `mask` for `socket` unless `selection` holds that pair already; 0 or the WSAE
// error.
int SelectChanged(mvr::sync::SocketEvents& events, SOCKET socket, long mask, Selection& selection);

// How a socket is closed: shut down first, so that the peer reads what was sent; or at
// once, which a socket that lingers for 0 s ends with a reset.
enum class Closing { graceful, abortive };

// Closes the socket with its events.
void CloseLinkSocket(mvr::sync::UniqueSocket& socket,
                     std::unique_ptr<mvr::sync::SocketEvents>& events, Selection& selection,
                     Closing closing = Closing::graceful);

enum class LinkWake { stop, command, network, timeout, other };

// Waits at most `timeout_ms` for the stop event, then the commands and the socket's events
// (each left out when null).
LinkWake WaitLink(mvr::sync::Waitable& stop, mvr::sync::Waitable* commands,
                  mvr::sync::Waitable* network, DWORD timeout_ms);

} // namespace mvr4::server::backup
