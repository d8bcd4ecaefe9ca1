#include "components/trader-gateway/gateway_queue.h"

#include <algorithm>

namespace mvr::trader {

void GatewayQueue::Open() {
    const std::lock_guard lock(mutex_);
    stopped_ = false;
    ended_ = false;
}

GatewayQueue::Pushed GatewayQueue::Push(GatewayItem& item, Clock::duration stall,
                                        std::size_t& ahead) {
    std::unique_lock lock(mutex_);
    const bool message = item.work == GatewayWork::message;
    for (;;) {
        if (stopped_)
            return Pushed::closed;
        if (message && ended_)
            return Pushed::ended;
        if (!message || messages_ < capacity_)
            break;
        // Full: there is room soon when the front moves on, none when it stays.
        const auto until = front_since_ + stall;
        if (Clock::now() >= until)
            return Pushed::full;
        changed_.wait_until(lock, until);
    }
    if (!message) {
        const auto earlier = std::find_if(items_.begin(), items_.end(), [&](const auto& waiting) {
            return waiting.work == item.work;
        });
        if (earlier != items_.end()) {
            const bool front = earlier == items_.begin();
            items_.erase(earlier);
            if (front)
                FrontChanged();
        }
    }
    if (item.work == GatewayWork::logon)
        ended_ = false;
    item.number = pushed_++;
    ahead = items_.size();
    items_.push_back(std::move(item));
    if (message)
        ++messages_;
    if (items_.size() == 1)
        FrontChanged();
    else
        changed_.notify_all();
    return Pushed::queued;
}

std::optional<GatewayFront> GatewayQueue::Watch() {
    const std::lock_guard lock(mutex_);
    watched_.reset();
    if (items_.empty())
        return std::nullopt;
    const GatewayItem& front = items_.front();
    watched_ = front.number;
    return GatewayFront{front.work, front.number, front.deadline, front.venue, front.instrument};
}

void GatewayQueue::LookAway() {
    const std::lock_guard lock(mutex_);
    watched_.reset();
}

std::optional<GatewayItem> GatewayQueue::Take(std::uint64_t number) {
    const std::lock_guard lock(mutex_);
    if (items_.empty() || items_.front().number != number)
        return std::nullopt;
    std::optional<GatewayItem> taken(std::move(items_.front()));
    items_.pop_front();
    watched_.reset();
    if (taken->work == GatewayWork::message)
        --messages_;
    FrontChanged();
    return taken;
}

void GatewayQueue::AwaitItem(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return stopped_ || poked_ || !items_.empty(); });
    poked_ = false;
}

void GatewayQueue::AwaitStop(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return stopped_ || poked_; });
    poked_ = false;
}

void GatewayQueue::Poke() {
    {
        const std::lock_guard lock(mutex_);
        poked_ = true;
    }
    changed_.notify_all();
}

std::vector<GatewayItem> GatewayQueue::TakeExpired(Clock::time_point now, bool taker) {
    std::vector<GatewayItem> expired;
    const std::lock_guard lock(mutex_);
    // The taker refuses the front it watches, and what came after it with it.
    if (const GatewayItem* watched = WatchedMessage();
        watched && !taker && now < watched->deadline + kTakerGrace)
        return expired;
    const auto first = std::find_if(items_.begin(), items_.end(), [](const GatewayItem& item) {
        return item.work == GatewayWork::message;
    });
    if (first == items_.end() || first->deadline > now)
        return expired;
    const std::uint64_t front = items_.front().number;
    // Deadlines follow the order of arrival: the expired messages come first, marks aside.
    std::deque<GatewayItem> kept;
    bool past = false;
    for (auto& item : items_) {
        if (!past && item.work == GatewayWork::message) {
            if (item.deadline <= now) {
                expired.push_back(std::move(item));
                continue;
            }
            past = true;
        }
        kept.push_back(std::move(item));
    }
    const bool front_moved = kept.empty() || kept.front().number != front;
    items_ = std::move(kept);
    messages_ -= expired.size();
    if (front_moved) {
        watched_.reset();
        FrontChanged();
    }
    return expired;
}

std::optional<GatewayQueue::Clock::time_point>
GatewayQueue::NextDeadline(Clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    const GatewayItem* watched = WatchedMessage();
    std::optional<Clock::time_point> next;
    if (watched)
        next = watched->deadline + kTakerGrace;
    // The next message's, once the taker has let go of the front by then.
    const auto after = std::find_if(items_.begin(), items_.end(), [&](const GatewayItem& item) {
        return item.work == GatewayWork::message && &item != watched;
    });
    if (after != items_.end() && (!watched || after->deadline > now))
        next = next ? std::min(*next, after->deadline) : after->deadline;
    return next;
}

void GatewayQueue::EndSession() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
}

std::vector<GatewayItem> GatewayQueue::TakeAll(Closing closing) {
    std::vector<GatewayItem> all;
    {
        const std::lock_guard lock(mutex_);
        for (auto& item : items_)
            all.push_back(std::move(item));
        items_.clear();
        messages_ = 0;
        watched_.reset();
        if (closing == Closing::queue)
            stopped_ = true;
        else
            ended_ = true;
        FrontChanged();
    }
    return all;
}

bool GatewayQueue::Stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

bool GatewayQueue::Empty() const {
    const std::lock_guard lock(mutex_);
    return items_.empty();
}

const GatewayItem* GatewayQueue::WatchedMessage() const {
    if (items_.empty() || watched_ != items_.front().number ||
        items_.front().work != GatewayWork::message)
        return nullptr;
    return &items_.front();
}

void GatewayQueue::FrontChanged() {
    front_since_ = Clock::now();
    changed_.notify_all();
}

} // namespace mvr::trader
