#include "components/trader-gateway/replay_gate.h"

#include <algorithm>

namespace mvr::trader {
namespace {

void SortById(std::vector<LostMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LostMessage& a, const LostMessage& b) { return a.id < b.id; });
}

// A replayed message's connection comes raised by 1000; its numbers are its connection's.
std::int16_t MarkOf(std::int16_t connection) {
    return connection >= kReplayedConnection
               ? static_cast<std::int16_t>(connection - kReplayedConnection)
               : connection;
}

} // namespace

HRESULT ReplayGate::Live(LostMessage message) {
    {
        const std::lock_guard lock(mutex_);
        if (holding_) {
            held_.push_back(std::move(message));
            return S_OK;
        }
    }
    const std::lock_guard delivery(delivery_mutex_);
    {
        // A hold begun meanwhile keeps this one behind its replay too.
        const std::lock_guard lock(mutex_);
        if (holding_) {
            held_.push_back(std::move(message));
            return S_OK;
        }
    }
    return DeliverLocked(std::move(message), false);
}

void ReplayGate::Note(std::u16string_view function, std::u16string_view text) {
    const std::lock_guard lock(mutex_);
    if (notice_)
        notice_(function, text);
}

bool ReplayGate::Ended() const {
    const std::lock_guard lock(mutex_);
    return !deliver_ || (ended_ && ended_());
}

void ReplayGate::Hold() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
}

void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    holding_ = true;
    replay_connection_ = MarkOf(connection);
    // The trader's mark, not a higher one of ours: a message we passed on that the trader
    // did not take (its reply road was stuck) must come again.
    last_[replay_connection_] = after;
}

HRESULT ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    const std::lock_guard delivery(delivery_mutex_);
    std::int16_t connection = 0;
    {
        const std::lock_guard lock(mutex_);
        connection = replay_connection_;
    }
    SortById(replayed);
    HRESULT result = S_OK;
    for (auto& message : replayed) {
        message.connection = connection;
        if (const HRESULT hr = DeliverLocked(std::move(message), true);
            FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    // The gateway goes on calling while the held ones are delivered: those wait for the
    // next round, until a round finds nothing held.
    for (auto held = TakeHeld(); !held.empty(); held = TakeHeld()) {
        SortById(held);
        for (auto& message : held)
            DeliverLocked(std::move(message), false);
    }
    return result;
}

std::vector<LostMessage> ReplayGate::TakeHeld() {
    const std::lock_guard lock(mutex_);
    if (held_.empty())
        holding_ = false;
    return std::exchange(held_, {});
}

std::uint32_t ReplayGate::LastDelivered(std::int16_t connection) const {
    const std::lock_guard delivery(delivery_mutex_);
    const auto found = last_.find(MarkOf(connection));
    return found == last_.end() ? 0 : found->second;
}

void ReplayGate::Close() {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    deliver_ = nullptr;
    notice_ = nullptr;
    ended_ = nullptr;
    held_.clear();
    holding_ = false;
}

HRESULT ReplayGate::DeliverLocked(LostMessage message, bool replayed) {
    if (!deliver_)
        return S_OK;
    // An administrator also gets the client's own texts back, with ids from another count
    // (the gateway sets their top bit): taking their place would drop every reply after.
    if (!replayed && message.sent == VARIANT_TRUE)
        return deliver_(std::move(message), replayed);
    auto& last = last_[MarkOf(message.connection)];
    if (message.id <= last)
        return S_OK;
    last = message.id;
    return deliver_(std::move(message), replayed);
}

} // namespace mvr::trader
