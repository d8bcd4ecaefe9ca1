#include "components/trader-gateway/replay_gate.h"

#include <algorithm>

namespace mvr::trader {
namespace {

void SortById(std::vector<LostMessage>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const LostMessage& a, const LostMessage& b) { return a.id < b.id; });
}

} // namespace

void ReplayGate::Live(LostMessage message) {
    const std::lock_guard lock(mutex_);
    if (replaying_) {
        held_.push_back(std::move(message));
        return;
    }
    DeliverLocked(std::move(message), false);
}

void ReplayGate::BeginReplay(std::uint32_t after) {
    const std::lock_guard lock(mutex_);
    replaying_ = true;
    last_ = std::max(last_, after);
}

void ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    const std::lock_guard lock(mutex_);
    SortById(replayed);
    for (auto& message : replayed)
        DeliverLocked(std::move(message), true);
    auto held = std::exchange(held_, {});
    SortById(held);
    for (auto& message : held)
        DeliverLocked(std::move(message), false);
    replaying_ = false;
}

std::uint32_t ReplayGate::LastDelivered() const {
    const std::lock_guard lock(mutex_);
    return last_;
}

void ReplayGate::Close() {
    const std::lock_guard lock(mutex_);
    deliver_ = nullptr;
    held_.clear();
}

void ReplayGate::DeliverLocked(LostMessage message, bool replayed) {
    if (!deliver_ || message.id <= last_)
        return;
    last_ = message.id;
    deliver_(std::move(message), replayed);
}

} // namespace mvr::trader
