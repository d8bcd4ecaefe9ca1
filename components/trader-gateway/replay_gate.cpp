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
    const std::lock_guard lock(mutex_);
    if (replaying_) {
        held_.push_back(std::move(message));
        return S_OK;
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

void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard lock(mutex_);
    replaying_ = true;
    replay_connection_ = MarkOf(connection);
    auto& last = last_[replay_connection_];
    last = std::max(last, after);
}

HRESULT ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    const std::lock_guard lock(mutex_);
    SortById(replayed);
    HRESULT result = S_OK;
    for (auto& message : replayed) {
        message.connection = replay_connection_;
        if (const HRESULT hr = DeliverLocked(std::move(message), true);
            FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    auto held = std::exchange(held_, {});
    SortById(held);
    for (auto& message : held)
        DeliverLocked(std::move(message), false);
    replaying_ = false;
    return result;
}

std::uint32_t ReplayGate::LastDelivered(std::int16_t connection) const {
    const std::lock_guard lock(mutex_);
    const auto found = last_.find(MarkOf(connection));
    return found == last_.end() ? 0 : found->second;
}

void ReplayGate::Close() {
    const std::lock_guard lock(mutex_);
    deliver_ = nullptr;
    notice_ = nullptr;
    ended_ = nullptr;
    held_.clear();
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
