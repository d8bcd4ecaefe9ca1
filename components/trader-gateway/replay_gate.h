#pragma once
// Keeps the gateway's messages for the client in id order around a replay of missed ones,
// within a bound. From the moment the trader registers until its replay has been delivered,
// callbacks are held: one let through in between would raise the trader's last id, and the
// replay, asked for what follows that id, would skip everything before it. The replayed and
// the held messages are then delivered in id order, a few at a time, by whoever takes them
// (DeliverHeld: the trader's worker, between its hand-overs to the host), so neither the
// registration nor the client waits for the whole replay. An id at or below the last one
// delivered on its connection is dropped, so a message that came both ways is delivered
// once and none is lost. Each connection numbers its texts on its own, so each has its own
// mark: a busy connection must not hide the replies of a quiet one. A client's own text
// echoed back is passed on without taking an id.
//
// What is held is bounded: a callback that finds the hold full waits for room, at most a
// bound, and then fails, so the gateway's own limit on a client that does not take its
// callbacks applies. Once nothing is held, callbacks are delivered on their own thread again.
#include "components/trader-gateway/gateway_link.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace mvr::trader {

struct CatchUpLimits {
    // Callbacks held at once.
    std::size_t held = 1000;
    // How long a callback waits for room: longer than the gateway waits for a callback, whose
    // own limit then applies.
    std::chrono::steady_clock::duration room_wait = std::chrono::seconds(30);
};

class ReplayGate {
public:
    using Clock = std::chrono::steady_clock;
    // `replayed` tells a message fetched as missed from a live one.
    // Its result answers the callback.
    using Deliver = std::function<HRESULT(LostMessage message, bool replayed)>;
    using Notice = std::function<void(std::u16string_view function, std::u16string_view text)>;
    using EndCheck = std::function<bool()>;
    // Called when the gate holds messages to deliver (outside its locks).
    using Waiting = std::function<void()>;

    explicit ReplayGate(Deliver deliver, Notice notice = {}, EndCheck ended = {},
                        Waiting waiting = {}, CatchUpLimits limits = {})
        : deliver_(std::move(deliver)), notice_(std::move(notice)), ended_(std::move(ended)),
          waiting_(std::move(waiting)), limits_(limits) {}

    // A callback's message: delivered now (the delivery's result), or held while a
    // registration catches up (S_OK); RPC_E_TIMEOUT when the hold stayed full.
    HRESULT Live(LostMessage message);
    // A callback that brings nothing for the client; only traced.
    void Note(std::u16string_view function, std::u16string_view text);
    // True when the trader behind the gate has terminated, or the gate is closed.
    bool Ended() const;
    // Starts holding callbacks: a registration is about to be made, and its replay follows.
    void Hold();
    // Holds callbacks for a replay of `connection`'s texts; its ids at or below `after` (the
    // trader's own mark) count as delivered already. What an earlier replay left undelivered
    // is dropped: it lies after that mark, so this replay brings it again.
    void BeginReplay(std::int16_t connection, std::uint32_t after);
    // Takes `replayed` (texts of the replay's connection) for delivery; the hold ends once
    // they and what was held are delivered. Returns at once.
    void EndReplay(std::vector<LostMessage> replayed);
    // Delivers at most `most` of the replayed and held messages, in id order; how many were
    // taken. None while a replay is still awaited.
    std::size_t DeliverHeld(std::size_t most);
    // True when DeliverHeld has something to deliver.
    bool HasHeld() const;
    // False from a registration until its replay has been delivered.
    bool CaughtUp() const;
    // Waits until the replay has been delivered, at most until `until`; CaughtUp().
    bool AwaitCaughtUp(Clock::time_point until) const;
    // Callbacks held now.
    std::size_t HeldCount() const;
    // Ids of `connection` above this one are new to the client (0 until one was delivered).
    std::uint32_t LastDelivered(std::int16_t connection) const;
    // Delivers nothing more: the link is going, though the gateway may still call.
    void Close();

private:
    // With delivery_mutex_ held.
    HRESULT DeliverLocked(LostMessage message, bool replayed);
    // With mutex_ held: the hold ends when nothing is left to deliver.
    void EndHoldIfDone();
    bool HasHeldLocked() const;

    // Lock order: delivery_mutex_, then mutex_. Deliveries happen one at a time, so none
    // overtakes another; a held callback takes mutex_ only, so it never waits behind one.
    mutable std::mutex delivery_mutex_;      // guards last_ and deliver_'s use
    mutable std::mutex mutex_;               // guards the fields below and the callbacks' change
    mutable std::condition_variable room_;   // held_ has room, or the hold ended
    mutable std::condition_variable caught_; // the replay is delivered
    Deliver deliver_;
    Notice notice_;
    EndCheck ended_;
    Waiting waiting_;
    const CatchUpLimits limits_;
    bool holding_ = false;   // callbacks are held
    bool awaiting_ = false;  // the replay has not come yet
    bool replaying_ = false; // from a registration until its replay has been delivered
    std::int16_t replay_connection_ = 0;
    std::deque<LostMessage> replay_;                 // in id order
    std::multimap<std::uint32_t, LostMessage> held_; // by id, each id's in arrival order
    // The last id delivered, by connection (a replayed one's connection less 1000).
    std::map<std::int16_t, std::uint32_t> last_;
};

} // namespace mvr::trader
