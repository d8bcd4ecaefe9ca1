#pragma once
// The client's messages for the gateway that wait for the trader to catch up on the
// gateway's messages, in the order they came. They wait here rather than on the host's
// thread, so the messages behind them (a TestRequest, a Logout, an order that needs no wait)
// are taken meanwhile; one thread takes them out in turn, each within its own bound. Bounded:
// a message that finds the room full is refused by its caller at once.
#include "components/trader-gateway/records.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace mvr::trader {

struct WaitingMessage {
    Record record;
    // The end of its wait: kCatchUpWait after the trader took it.
    std::chrono::steady_clock::time_point deadline;
    // An order checked and entered in the order cache already: only its sending is left.
    bool entered = false;
    // Its place in the room's count (set by Admit).
    std::uint64_t number = 0;
};

class WaitingRoom {
public:
    using Clock = std::chrono::steady_clock;

    explicit WaitingRoom(std::size_t capacity) : capacity_(capacity) {}

    // Takes messages again (the trader starts).
    void Open();
    // Moves `message` in behind those that wait; false, leaving it as it was, when the room
    // is full or closed.
    bool Admit(WaitingMessage& message);
    // The next message, once one comes (at most `bound` from now); none when none came or the
    // room closed. The room counts it as waiting until Served.
    std::optional<WaitingMessage> Take(Clock::duration bound);
    void Served();
    // True while a message waits or is being served: the client's next message for the
    // gateway goes behind it.
    bool Busy() const;
    // Every message in the room now gives up waiting, as at its deadline.
    void CutShort();
    // True when the message numbered `number` was in the room when it was last cut short.
    bool IsCutShort(std::uint64_t number) const;
    // The message being served waits for the catch-up (true) or is sent (false).
    void MarkWaiting(bool waits);
    // True while the message being served waits for the catch-up: what comes next waits
    // behind it here. Otherwise the room only drains, and what comes next may wait for that.
    bool HeadWaits() const;
    // Waits until no message waits or is served, at most until `until`; true when none does.
    bool AwaitIdle(Clock::time_point until) const;
    // Takes no more messages; hands back those that wait (not the one being served).
    std::vector<WaitingMessage> Close();
    bool Closed() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<WaitingMessage> waiting_;
    bool serving_ = false;
    bool head_waits_ = false;
    bool closed_ = true;
    std::uint64_t admitted_ = 0;
    // Messages numbered below this one were cut short.
    std::uint64_t cut_below_ = 0;
};

} // namespace mvr::trader
