#pragma once
// The client's messages for the gateway, in the order they came, with the marks a Logon and
// the release of held-back replies leave among them. One thread takes them in turn and makes
// the gateway calls; the host's thread only adds to the queue. So nothing the client is owed
// waits behind a gateway call.
//
// A message waits its turn as long as the gateway does something for the trader: takes a
// message, answers a call, calls back. Once it has done none of these for the stall bound
// while messages wait (a catch-up that does not end, a gateway that does not answer), every
// message waiting is refused; what comes after waits its own bound. One thread refuses at a
// time, chosen under the lock: the gateway thread between its calls to the gateway, when it
// finds the front cannot go, and the worker while the gateway thread is inside a call.
// Refusals are made under the lock, so they leave in the order the messages came, whoever
// makes them.
//
// Bounded: a message that finds the queue full waits for room while the gateway takes
// messages, so the client is slowed by its line rather than refused. At most one Logon and
// one release wait at once: a later one takes the place of the earlier.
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace mvr::trader {

enum class GatewayWork {
    message, // a client message to send to the gateway
    logon,   // the client's Logon, to register and answer
    release, // the client's second message: the held-back replies go to the client
};

struct GatewayItem {
    GatewayWork work = GatewayWork::message;
    Record record;
    // A Logon's: the last client number taken before it.
    std::uint32_t noted_last_in = 0;
    // An order's venue and instrument, which the exchange's statuses must have told of.
    std::optional<std::u16string> venue, instrument;
    // Its place in the queue's count (set by Push).
    std::uint64_t number = 0;
};

// What the gateway thread needs to know of the front to decide whether it is ready.
struct GatewayFront {
    using Clock = std::chrono::steady_clock;

    GatewayWork work = GatewayWork::message;
    std::uint64_t number = 0;
    // When the messages waiting are refused, unless the gateway thread takes one first.
    Clock::time_point stalls = Clock::time_point::max();
    std::optional<std::u16string> venue, instrument;
};

class GatewayQueue {
public:
    using Clock = std::chrono::steady_clock;
    enum class Pushed { queued, full, closed, ended };
    // What RefuseAll closes: the session, until the next Logon, or the queue, until Open.
    enum class Closing { session, queue };
    // Who refuses what waits: the gateway thread between its calls, the worker during one.
    enum class Refuser { gateway_thread, worker };
    // Refuses one message; called with the queue's lock held.
    using Refuse = std::function<void(Record&)>;

    // `stall`: how long the gateway may take nothing while messages wait. `wake_worker` asks
    // the worker to look at the queue sooner than it meant to.
    GatewayQueue(std::size_t capacity, Clock::duration stall, std::function<void()> wake_worker);

    // Takes messages again (the trader starts).
    void Open();
    // Moves `item` in behind those that wait (`ahead`: how many). A message that finds the
    // queue full waits for room while the gateway takes messages, and, once it stalls, at
    // most `grace` longer for the refusal of what waits; full, closed or its session ended,
    // the item is left as it was. A Logon begins a session.
    Pushed Push(GatewayItem& item, Clock::duration grace, std::size_t& ahead);
    // The gateway thread's: the front, which only it takes or refuses while it is outside a
    // call.
    std::optional<GatewayFront> Front() const;
    // The gateway thread's: takes the front.
    std::optional<GatewayItem> TakeFront();
    // The gateway did something for the trader besides taking a message (answered a call,
    // called back): what waits has the whole stall bound again.
    void Heard();
    // The gateway thread inside a call to the gateway for the scope's length: the worker
    // refuses what stalls meanwhile.
    class Call {
    public:
        explicit Call(GatewayQueue& queue) : queue_(queue) { queue_.BeginCall(); }
        ~Call() { queue_.EndCall(); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        GatewayQueue& queue_;
    };
    // Whether `who` is to refuse what waits now: the gateway has done nothing for the stall
    // bound while messages waited.
    bool Stalled(Refuser who, Clock::time_point now) const;
    // Refuses, oldest first, every message waiting when Stalled; true when it did.
    bool RefuseStalled(Refuser who, Clock::time_point now, const Refuse& refuse);
    // The worker's: how long it may wait, at most until `until`, before it has to look at
    // the queue again.
    Clock::time_point WorkerWaitsUntil(Clock::time_point until);
    // Waits until an item waits here, the queue stops or the taker is poked, at most until
    // `until`.
    void AwaitItem(Clock::time_point until);
    // Waits until the queue stops or the taker is poked, at most until `until`.
    void AwaitStop(Clock::time_point until);
    // Ends the taker's wait: it has work beside the queue's (a piece of a catch-up to fetch).
    void Poke();
    // Hands back the messages pushed from now until the next Logon.
    void EndSession();
    // Refuses every message waiting, drops the marks, and closes the session or the queue; a
    // Logon waiting, and what came after it, stay for the session it begins, which a session's
    // end does not close.
    void RefuseAll(Closing closing, const Refuse& refuse);
    bool Stopped() const;

private:
    void BeginCall();
    void EndCall();
    // With mutex_ held.
    Refuser RefuserNow() const { return in_call_ ? Refuser::worker : Refuser::gateway_thread; }
    bool StalledNow(Refuser who, Clock::time_point now) const {
        return who == RefuserNow() && messages_ > 0 && now >= moved_ + stall_;
    }
    // Whether the worker, waiting until worker_looks_, would look too late.
    bool WorkerLate() const;

    const std::size_t capacity_;
    const Clock::duration stall_;
    const std::function<void()> wake_worker_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<GatewayItem> items_;
    std::size_t messages_ = 0;
    bool stopped_ = true;
    // The session ended: messages are handed back until a Logon is queued.
    bool ended_ = false;
    bool poked_ = false;
    std::uint64_t pushed_ = 0;
    // The gateway thread is inside a call to the gateway.
    bool in_call_ = false;
    // When the gateway last did something for the trader (the gateway thread took from the
    // queue, or Heard), or a message came to one that held none: the stall bound counts from
    // here.
    Clock::time_point moved_{};
    // When the worker will next look at the queue.
    Clock::time_point worker_looks_ = Clock::time_point::max();
};

} // namespace mvr::trader
