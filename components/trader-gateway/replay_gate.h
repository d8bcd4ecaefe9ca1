#pragma once
// Keeps the gateway's messages for the client in id order around a replay of missed ones.
// From the moment the trader registers until its replay has been delivered, callbacks are
// held: one let through in between would raise the trader's last id, and the replay, asked
// for what follows that id, would skip everything before it. A held callback returns at once
// (the gateway's callback must: one that blocks past the gateway's call time-out is counted
// as failed and makes the trader register again, and again). When the replay ends, the
// replayed messages go first, then the held ones in id order, until none is left; an id at
// or below the last one delivered on its connection is dropped, so a message that came both
// ways is delivered once and none is lost. Each connection numbers its texts on its own, so
// each has its own mark: a busy connection must not hide the replies of a quiet one. A
// client's own text echoed back is passed on without taking an id.
#include "components/trader-gateway/gateway_link.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace mvr::trader {

class ReplayGate {
public:
    // `replayed` tells a message fetched as missed from a live one.
    // Its result answers the callback.
    using Deliver = std::function<HRESULT(LostMessage message, bool replayed)>;
    using Notice = std::function<void(std::u16string_view function, std::u16string_view text)>;
    using EndCheck = std::function<bool()>;
    explicit ReplayGate(Deliver deliver, Notice notice = {}, EndCheck ended = {})
        : deliver_(std::move(deliver)), notice_(std::move(notice)), ended_(std::move(ended)) {}

    // A callback's message: delivered now (the delivery's result), or held while a
    // registration catches up (S_OK).
    HRESULT Live(LostMessage message);
    // A callback that brings nothing for the client; only traced.
    void Note(std::u16string_view function, std::u16string_view text);
    // True when the trader behind the gate has terminated, or the gate is closed.
    bool Ended() const;
    // Starts holding callbacks: a registration is about to be made, and its replay follows.
    void Hold();
    // Holds callbacks for a replay of `connection`'s texts; its ids at or below `after` (the
    // trader's own mark) count as delivered already.
    void BeginReplay(std::int16_t connection, std::uint32_t after);
    // Delivers `replayed` (texts of the replay's connection), then what was held, until
    // nothing is; ends the hold. The first failed delivery of a replayed message is the
    // result; what follows is still delivered, so nothing held is stranded.
    HRESULT EndReplay(std::vector<LostMessage> replayed);
    // Ids of `connection` above this one are new to the client (0 until one was delivered).
    std::uint32_t LastDelivered(std::int16_t connection) const;
    // Delivers nothing more: the link is going, though the gateway may still call.
    void Close();

private:
    // With delivery_mutex_ held.
    HRESULT DeliverLocked(LostMessage message, bool replayed);
    // What is held, taken; when nothing is, the hold ends.
    std::vector<LostMessage> TakeHeld();

    // Lock order: delivery_mutex_, then mutex_. Deliveries happen one at a time, so none
    // overtakes another; a held callback takes mutex_ only, so it never waits behind one.
    mutable std::mutex delivery_mutex_; // guards last_ and deliver_'s use
    mutable std::mutex mutex_;          // guards the fields below and the callbacks' change
    Deliver deliver_;
    Notice notice_;
    EndCheck ended_;
    bool holding_ = false;
    std::int16_t replay_connection_ = 0;
    std::vector<LostMessage> held_;
    // The last id delivered, by connection (a replayed one's connection less 1000).
    std::map<std::int16_t, std::uint32_t> last_;
};

} // namespace mvr::trader
