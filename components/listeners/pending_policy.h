#pragma once
// Which connection gives way when InboundLink already holds as many connections without a
// Logon as it may. A client sends its Logon as soon as it is connected, so what a
// connection has sent is the best sign of one that will log on: peers that stay silent, or
// trickle a byte now and then, give way first, and one with a whole Logon waiting for the
// session is kept. A newcomer is first given a moment for its Logon to arrive; while every
// connection is that new, the next one waits in the kernel's queue, where what it sends
// waits too, so peers that keep reconnecting cannot push out a client before it has spoken.
#include <chrono>
#include <cstddef>
#include <span>

namespace mvr::listeners {

using PendingClock = std::chrono::steady_clock;

inline constexpr auto kNewcomerGrace = std::chrono::milliseconds(250);

struct PendingView {
    std::size_t received = 0; // bytes read from it so far
    PendingClock::time_point accepted{};
    bool holds_logon = false; // a whole Logon waits for the session
};

// The index of the connection to close for a newcomer at `now`: of those connected for the
// grace at least and without a waiting Logon, the one that has sent least, the longest
// connected among equals. `pending.size()` when none may give way yet.
std::size_t GivesWay(std::span<const PendingView> pending, PendingClock::time_point now);

// When the first connection could give way (time_point::max() when none ever could).
PendingClock::time_point NextToGiveWay(std::span<const PendingView> pending);

} // namespace mvr::listeners
