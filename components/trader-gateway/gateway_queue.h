#pragma once
// The client's messages for the gateway, in the order they came, with the marks a Logon and
// the release of held-back replies leave among them. One thread takes them in turn and makes
// the gateway calls; the host's thread only adds to the queue, and what waits here past its
// deadline, or when the session ends or the trader stops, is taken out by whoever refuses it.
// So nothing the client is owed waits behind a gateway call.
//
// Bounded: a message that finds the queue full waits for room while the queue moves, and is
// handed back at once when it does not (its front has stayed for a whole stall bound). At
// most one Logon and one release wait at once: a later one takes the place of the earlier.
//
// Once a session ends, nothing more of it is taken: its messages are handed back until the
// next Logon is queued. Emptying the queue and closing it happen under one lock, so no
// message of the ended session slips in between.
#include "components/trader-gateway/records.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvr::trader {

enum class GatewayWork {
    message, // a client message to send to the gateway
    logon,   // the client's Logon, to register and answer
    release, // the client's second message: the held-back replies go to the client
};

struct GatewayItem {
    using Clock = std::chrono::steady_clock;

    GatewayWork work = GatewayWork::message;
    Record record;
    // A message's: when it is refused rather than sent.
    Clock::time_point deadline{};
    // A Logon's: the last client number taken before it.
    std::uint32_t noted_last_in = 0;
    // An order's venue and instrument, which the exchange's statuses must have told of.
    std::optional<std::u16string> venue, instrument;
    // Its place in the queue's count (set by Push).
    std::uint64_t number = 0;
};

// What the taker needs to know of the front to decide whether it is ready.
struct GatewayFront {
    GatewayWork work = GatewayWork::message;
    std::uint64_t number = 0;
    GatewayItem::Clock::time_point deadline{};
    std::optional<std::u16string> venue, instrument;
};

class GatewayQueue {
public:
    using Clock = GatewayItem::Clock;
    enum class Pushed { queued, full, closed, ended };
    // What TakeAll closes: the session, until the next Logon, or the queue, until Open.
    enum class Closing { session, queue };

    explicit GatewayQueue(std::size_t capacity) : capacity_(capacity) {}

    // Takes messages again (the trader starts).
    void Open();
    // Moves `item` in behind those that wait (`ahead`: how many). A message that finds the
    // queue full waits while the queue moves; full, closed or its session ended, the item
    // is left as it was. A Logon begins a session.
    Pushed Push(GatewayItem& item, Clock::duration stall, std::size_t& ahead);
    // The front, which the taker looks at from now on: it refuses the front itself when its
    // deadline passes, so that a wait of its that ends at that moment is not undone by
    // another thread's refusal, and what expired behind it after it. It looks away when it
    // calls the gateway.
    std::optional<GatewayFront> Watch();
    void LookAway();
    // Takes the front when it is still the one numbered `number`.
    std::optional<GatewayItem> Take(std::uint64_t number);
    // Waits until an item waits here, the queue stops or the taker is poked, at most until
    // `until`.
    void AwaitItem(Clock::time_point until);
    // Waits until the queue stops or the taker is poked, at most until `until`.
    void AwaitStop(Clock::time_point until);
    // Ends the taker's wait: it has work beside the queue's (a piece of a catch-up to fetch).
    void Poke();
    // Takes the messages whose deadline has passed by `now`, oldest first, so that their
    // refusals leave in the order the messages came. Behind a front the taker watches, only
    // the `taker` takes them, unless the front is late past kTakerGrace.
    std::vector<GatewayItem> TakeExpired(Clock::time_point now, bool taker);
    // When TakeExpired, called by another thread than the taker after `now`, may next find
    // something to take.
    std::optional<Clock::time_point> NextDeadline(Clock::time_point now) const;
    // Hands back the messages pushed from now until the next Logon.
    void EndSession();
    // Takes everything, and closes the session or the queue.
    std::vector<GatewayItem> TakeAll(Closing closing);
    bool Stopped() const;
    bool Empty() const;

    // How late a watched front may be before another thread than the taker refuses it: the
    // taker's waits end at the front's deadline, so only a taker kept off the processor is.
    static constexpr Clock::duration kTakerGrace = std::chrono::milliseconds(500);

private:
    // With mutex_ held: the front changed.
    void FrontChanged();
    // With mutex_ held: the front, when it is a message the taker watches.
    const GatewayItem* WatchedMessage() const;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<GatewayItem> items_;
    std::size_t messages_ = 0;
    bool stopped_ = true;
    // The session ended: messages are handed back until a Logon is queued.
    bool ended_ = false;
    bool poked_ = false;
    std::uint64_t pushed_ = 0;
    std::optional<std::uint64_t> watched_;
    // Since when the front has been the front: a queue whose front stays put is not moving.
    Clock::time_point front_since_{};
};

} // namespace mvr::trader
