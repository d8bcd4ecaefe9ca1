/*
 * Helpers for the socket thread of either link end: SelectChanged and CloseLinkSocket keep a
 * Selection in step with the socket and its events, and WaitLink turns a wait on up to three
 * objects into a LinkWake.
 */
#include "gateway/standby/link_socket.h"

#include <array>
#include <sys/socket.h>

namespace mvr4::server::backup {

int SelectChanged(mvr::sync::SocketEvents& events, SOCKET socket, long mask, Selection& selection) {
    if (socket == selection.socket && mask == selection.mask)
        return 0;
    const int error = events.Select(socket, mask);
    // A failed select records no socket, so the next call selects again instead of being skipped.
    selection.socket = error == 0 ? socket : INVALID_SOCKET;
    selection.mask = mask;
    return error;
}

void CloseLinkSocket(mvr::sync::UniqueSocket& socket,
                     std::unique_ptr<mvr::sync::SocketEvents>& events, Selection& selection,
                     Closing closing) {
    if (socket) {
        events.reset();
        // Cleared so that a later socket with the same handle value is selected afresh.
        selection.socket = INVALID_SOCKET;
        if (closing == Closing::graceful)
            shutdown(socket.get(), SHUT_RDWR);
        socket.reset();
    }
}

LinkWake WaitLink(mvr::sync::Waitable& stop, mvr::sync::Waitable* commands,
                  mvr::sync::Waitable* network, DWORD timeout_ms) {
    std::array<mvr::sync::Waitable*, 3> objects{&stop};
    std::array<LinkWake, 3> kinds{LinkWake::stop};
    std::size_t count = 1;
    for (const auto& [object, kind] :
         {std::pair{commands, LinkWake::command}, std::pair{network, LinkWake::network}}) {
        if (object) {
            objects[count] = object;
            kinds[count++] = kind;
        }
    }
    // Absent objects are skipped, so kinds maps each index back: with commands null and network
    // set, index 1 is network.
    const DWORD woke = mvr::sync::WaitForMultiple(
        std::span<mvr::sync::Waitable* const>(objects.data(), count), timeout_ms);
    if (woke == WAIT_TIMEOUT)
        return LinkWake::timeout;
    if (woke >= WAIT_OBJECT_0 + count)
        return LinkWake::other;
    return kinds[woke - WAIT_OBJECT_0];
}

} // namespace mvr4::server::backup
