#include "components/trader-gateway/replay_gate.h"

#include <algorithm>

namespace mvr::trader {
namespace {

void SortById(std::vector<LostMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LostMessage& a, const LostMessage& b) { return a.id < b.id; });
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

void ReplayGate::BeginReplay(std::uint32_t after) {
    const std::lock_guard lock(mutex_);
    replaying_ = true;
    last_ = std::max(last_, after);
}

HRESULT ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    const std::lock_guard lock(mutex_);
    SortById(replayed);
    HRESULT result = S_OK;
    for (auto& message : replayed)
        if (const HRESULT hr = DeliverLocked(std::move(message), true);
            FAILED(hr) && SUCCEEDED(result))
            result = hr;
    auto held = std::exchange(held_, {});
    SortById(held);
    for (auto& message : held)
        DeliverLocked(std::move(message), false);
    replaying_ = false;
    return result;
}

std::uint32_t ReplayGate::LastDelivered() const {
    const std::lock_guard lock(mutex_);
    return last_;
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
    if (message.id <= last_)
        return S_OK;
    last_ = message.id;
    return deliver_(std::move(message), replayed);
}

} // namespace mvr::trader
