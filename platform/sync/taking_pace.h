#pragma once
// How long the peer of a connection may take nothing of what it owes before it is dropped.
//
// What the sender sees is what the peer's end took: on TCP what it acknowledged, on a Unix
// socket what it read. A TCP peer whose buffers have room takes bytes as they come. One whose
// buffers are full takes more only when the system at its end advertises room again, which it
// does once a good part of a buffer is free, and which the sender's system asks about less and
// less often (each probe of a closed window comes twice as late as the one before): a reader
// that empties its buffers in a time D, however slowly it reads, is seen to take bytes every D
// to 2D, whatever the time-out.
//
// So a peer is given the time-out, and, once it has shown its pace (it took at least a
// quarter of its buffers' worth beyond the room they had when they were first seen full), the
// time-out plus four times the time its buffers take to empty at that pace: twice for the
// probes, and twice again because a system's buffers may hold more than the largest window
// it advertised. A peer that reads nothing never shows a pace (its full buffers take nothing
// more): it is dropped once they have been full for the time-out, or for what the peer was
// last given when that is longer. One that has not shown its pace yet (a peer whose buffers
// a backlog filled at once when it connected) but took bytes its full buffers had no room
// for reads: it is given five time-outs, what a reader that empties its buffers within one
// would be. One that has taken nothing since is given what the peer was last given: the
// time-out at first, and twice as long after each drop (a link that one peer connects to
// again and again carries that over; a connection of its own starts afresh).
//
// Without the window (a socket whose system tells none) no pace is learnt: the peer is given
// what it was last given, from when it last took a byte.
#include <chrono>
#include <cstdint>
#include <optional>

namespace mvr::sync {

class TakingPace {
public:
    using Clock = std::chrono::steady_clock;
    // No peer is given longer, however slowly it took bytes.
    static constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);

    // The link starts with this time-out: nothing is known of the peer's pace.
    void Start(std::chrono::milliseconds timeout);
    // A new peer: nothing is known of its buffers, and it owes nothing yet.
    void Connected(Clock::time_point now);
    // A look at the peer: what its end acknowledged and what was written to it, in all, and
    // the receive window it last advertised, when the system tells it (without it no pace is
    // learnt: the peer gets what it was last given).
    void Look(Clock::time_point now, std::uint64_t acked, std::uint64_t written,
              std::optional<std::uint64_t> window);

    std::uint64_t Acked() const { return acked_; }
    // When the peer last took bytes, or last owed none.
    Clock::time_point TakenAt() const { return taken_at_; }
    // How long the peer may take nothing while it owes bytes.
    std::chrono::milliseconds Allowance() const;
    // How often a peer that owes bytes is to be looked at.
    std::chrono::milliseconds LookEvery() const { return timeout_ / 10; }
    // The peer was dropped for taking nothing for Allowance(); the next is given twice as long
    // until it shows its pace.
    void Dropped();

private:
    // The allowance of a peer that showed its pace, or none.
    std::optional<std::chrono::milliseconds> Paced() const;
    // It took bytes beyond the room its buffers had when they were first seen full.
    bool Reads() const;

    std::chrono::milliseconds timeout_{0};
    std::chrono::milliseconds patience_{0};
    Clock::time_point taken_at_{};
    std::uint64_t acked_ = 0;
    bool owed_ = false; // at the last look
    bool full_ = false; // its buffers were full at the last look
    // The most the peer's buffers were seen to take: the largest window it advertised, or the
    // most it took at once when they had room again.
    std::uint64_t buffers_ = 0;
    // Since when its buffers were full, while it owed bytes ever since, and what it could
    // have acknowledged by then without reading (what it had, and the room it still had).
    std::optional<Clock::time_point> full_since_;
    std::uint64_t room_when_full_ = 0;
};

} // namespace mvr::sync
