/*
 * Picks the pending connection to drop for a newcomer, and when one next could be dropped. Both
 * skip connections that hold a Logon and count the same grace from acceptance.
 */
#include "components/listeners/pending_policy.h"

namespace mvr::listeners {

std::size_t GivesWay(std::span<const PendingView> pending, PendingClock::time_point now) {
    std::size_t chosen = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const PendingView& p = pending[i];
        // At exactly the grace, a connection may already give way.
        if (p.holds_logon || now - p.accepted < kNewcomerGrace)
            continue;
        if (chosen == pending.size()) {
            chosen = i;
            continue;
        }
        const PendingView& c = pending[chosen];
        // Fewest bytes first; on a tie the earlier accepted, so 0 bytes at 1s goes before 0 bytes
        // at 2s.
        if (p.received < c.received || (p.received == c.received && p.accepted < c.accepted))
            chosen = i;
    }
    return chosen;
}

PendingClock::time_point NextToGiveWay(std::span<const PendingView> pending) {
    // Stays max for an empty span or when every connection holds a Logon.
    auto next = PendingClock::time_point::max();
    for (const PendingView& p : pending)
        if (!p.holds_logon && p.accepted + kNewcomerGrace < next)
            next = p.accepted + kNewcomerGrace;
    return next;
}

} // namespace mvr::listeners
