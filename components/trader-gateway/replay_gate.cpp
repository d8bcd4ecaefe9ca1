#include "components/trader-gateway/replay_gate.h"

#include <algorithm>
#include <utility>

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
    const auto until = Clock::now() + limits_.room_wait;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const bool room = room_.wait_until(
                lock, until, [&] { return !holding_ || held_.size() < limits_.held || !deliver_; });
            if (!deliver_)
                return S_OK;
            if (!room) {
                lock.unlock();
                Note(u"NewDataMessage", u"The catch-up holds all it may; the callback is refused "
                                        u"and the message left to a replay.");
                return RPC_E_TIMEOUT;
            }
            if (holding_) {
                const auto id = message.id;
                held_.emplace(id, std::move(message));
                const Waiting wake = awaiting_ ? Waiting() : waiting_;
                lock.unlock();
                if (wake)
                    wake();
                return S_OK;
            }
        }
        const std::lock_guard delivery(delivery_mutex_);
        {
            // A hold begun meanwhile keeps this one behind its replay too.
            const std::lock_guard lock(mutex_);
            if (holding_)
                continue;
        }
        return DeliverLocked(std::move(message), false);
    }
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
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    holding_ = awaiting_ = replaying_ = true;
}

void ReplayGate::BeginReplay(std::int16_t connection, std::uint32_t after) {
    const std::lock_guard delivery(delivery_mutex_);
    const std::lock_guard lock(mutex_);
    holding_ = awaiting_ = replaying_ = true;
    replay_connection_ = MarkOf(connection);
    replay_.clear();
    // The trader's mark, not a higher one of ours: a message we passed on that the trader
    // did not take (its reply road was stuck) must come again.
    last_[replay_connection_] = after;
}

void ReplayGate::EndReplay(std::vector<LostMessage> replayed) {
    SortById(replayed);
    Waiting wake;
    {
        const std::lock_guard lock(mutex_);
        if (!deliver_)
            return;
        for (auto& message : replayed) {
            message.connection = replay_connection_;
            replay_.push_back(std::move(message));
        }
        awaiting_ = false;
        if (!replay_.empty())
            holding_ = true;
        else if (replaying_) {
            replaying_ = false;
            caught_.notify_all();
        }
        EndHoldIfDone();
        if (HasHeldLocked())
            wake = waiting_;
    }
    if (wake)
        wake();
}

std::size_t ReplayGate::DeliverHeld(std::size_t most) {
    const std::lock_guard delivery(delivery_mutex_);
    std::vector<std::pair<LostMessage, bool>> taken;
    {
        const std::lock_guard lock(mutex_);
        if (!HasHeldLocked())
            return 0;
        taken.reserve(most);
        // The lower id first; a replayed one before a live one of the same id, which the
        // mark then drops.
        while (taken.size() < most && (!replay_.empty() || !held_.empty())) {
            if (!replay_.empty() && (held_.empty() || replay_.front().id <= held_.begin()->first)) {
                taken.emplace_back(std::move(replay_.front()), true);
                replay_.pop_front();
            } else {
                taken.emplace_back(std::move(held_.begin()->second), false);
                held_.erase(held_.begin());
            }
        }
    }
    room_.notify_all();
    for (auto& [message, replayed] : taken)
        DeliverLocked(std::move(message), replayed);
    const std::lock_guard lock(mutex_);
    if (replaying_ && !awaiting_ && replay_.empty()) {
        replaying_ = false;
        caught_.notify_all();
    }
    EndHoldIfDone();
    return taken.size();
}

bool ReplayGate::HasHeld() const {
    const std::lock_guard lock(mutex_);
    return HasHeldLocked();
}

bool ReplayGate::HasHeldLocked() const {
    return deliver_ && holding_ && !awaiting_ && (!replay_.empty() || !held_.empty());
}

void ReplayGate::EndHoldIfDone() {
    if (holding_ && !awaiting_ && replay_.empty() && held_.empty()) {
        holding_ = false;
        room_.notify_all();
    }
}

bool ReplayGate::CaughtUp() const {
    const std::lock_guard lock(mutex_);
    return !replaying_ || !deliver_;
}

bool ReplayGate::AwaitCaughtUp(Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    return caught_.wait_until(lock, until, [&] { return !replaying_ || !deliver_; });
}

std::size_t ReplayGate::HeldCount() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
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
    waiting_ = nullptr;
    held_.clear();
    replay_.clear();
    holding_ = awaiting_ = replaying_ = false;
    room_.notify_all();
    caught_.notify_all();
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
