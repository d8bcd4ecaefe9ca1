/*
 * A bounded, mutex-guarded queue runs from the admitting threads to one taking thread. Admit
 * numbers and queues each message, and Take hands out the oldest and marks the room as serving
 * until Served. Every change is signalled on one condition variable, so Take and AwaitIdle wake.
 * CutShort and Close record the admitted count as a boundary, so IsCutShort tells the messages
 * present at that moment from those admitted later.
 */
#include "components/trader-gateway/waiting_room.h"

namespace mvr::trader {

void WaitingRoom::Open() {
    const std::lock_guard lock(mutex_);
    closed_ = false;
    // What a thread left behind still serves is no longer the room's.
    serving_ = head_waits_ = false;
}

bool WaitingRoom::Admit(WaitingMessage& message) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_ || waiting_.size() >= capacity_)
            return false;
        // Numbers run from 0 in admission order and Open never resets them, so the comparison with
        // cut_below_ still holds across a restart.
        message.number = admitted_++;
        waiting_.push_back(std::move(message));
    }
    // Notified after the lock is released, so a woken Take or AwaitIdle can take the mutex at
    // once.
    changed_.notify_all();
    return true;
}

std::optional<WaitingMessage> WaitingRoom::Take(Clock::duration bound) {
    std::unique_lock lock(mutex_);
    // The wait is false only when the bound passed with the room open and empty. A closed room is
    // always empty after Close, so the second check turns that case into none as well.
    if (!changed_.wait_for(lock, bound, [&] { return closed_ || !waiting_.empty(); }) ||
        waiting_.empty())
        return std::nullopt;
    std::optional<WaitingMessage> next(std::move(waiting_.front()));
    waiting_.pop_front();
    serving_ = true;
    return next;
}

void WaitingRoom::Served() {
    {
        const std::lock_guard lock(mutex_);
        serving_ = head_waits_ = false;
    }
    changed_.notify_all();
}

bool WaitingRoom::Busy() const {
    const std::lock_guard lock(mutex_);
    return serving_ || !waiting_.empty();
}

void WaitingRoom::CutShort() {
    const std::lock_guard lock(mutex_);
    // Every message numbered so far, the one being served included, is now below the boundary.
    // With five admitted (0 to 4), IsCutShort(4) is true, and the next one admitted, numbered 5,
    // is not.
    cut_below_ = admitted_;
}

bool WaitingRoom::IsCutShort(std::uint64_t number) const {
    const std::lock_guard lock(mutex_);
    return number < cut_below_;
}

void WaitingRoom::MarkWaiting(bool waits) {
    const std::lock_guard lock(mutex_);
    head_waits_ = waits;
}

bool WaitingRoom::HeadWaits() const {
    const std::lock_guard lock(mutex_);
    return serving_ && head_waits_;
}

bool WaitingRoom::AwaitIdle(Clock::time_point until) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return !serving_ && waiting_.empty(); });
}

std::vector<WaitingMessage> WaitingRoom::Close() {
    std::vector<WaitingMessage> left;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        cut_below_ = admitted_;
        for (auto& message : waiting_)
            left.push_back(std::move(message));
        waiting_.clear();
    }
    changed_.notify_all();
    return left;
}

bool WaitingRoom::Closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace mvr::trader
