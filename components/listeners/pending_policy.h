#pragma once
// Which connection gives way when InboundLink already holds as many connections without a
// Logon as it may. A client sends its Logon as soon as it is connected, so what a
// connection has sent is the best sign of one that will log on; peers that connect and
// stay silent, or trickle a byte now and then, give way first, and a connection that has
// a whole Logon waiting for the session is kept.
#include <chrono>
#include <cstddef>
#include <span>

namespace mvr::listeners {

struct PendingView {
    std::size_t received = 0; // bytes read from it so far
    std::chrono::steady_clock::time_point accepted{};
    bool holds_logon = false; // a whole Logon waits for the session
};

// The index of the connection to close for a newcomer: of those without a waiting Logon,
// the one that has sent least, the longest connected among equals. `pending.size()` when
// every one holds a Logon: the newcomer is refused instead.
std::size_t GivesWay(std::span<const PendingView> pending);

} // namespace mvr::listeners
