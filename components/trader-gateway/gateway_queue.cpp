/*
 * Keeps the client's items for the gateway in arrival order under one mutex, with one condition
 * variable that wakes pushers waiting for room and a taker waiting for work. The host's thread
 * calls Push; the gateway thread reads Front, takes with TakeFront and renews the stall clock with
 * Heard, and wraps each gateway call in Call so that the worker becomes the refuser meanwhile.
 * moved_ plus stall_ is the moment waiting messages are refused, by whichever thread in_call_
 * picks. stopped_ starts true, so Push returns closed until Open runs.
 */
#include "components/trader-gateway/gateway_queue.h"

#include <algorithm>

namespace mvr::trader {

GatewayQueue::GatewayQueue(std::size_t capacity, Clock::duration stall,
                           std::function<void()> wake_worker)
    : capacity_(capacity), stall_(stall), wake_worker_(std::move(wake_worker)) {}

void GatewayQueue::Open() {
    const std::lock_guard lock(mutex_);
    stopped_ = false;
    ended_ = false;
}

GatewayQueue::Pushed GatewayQueue::Push(GatewayItem& item, Clock::duration grace,
                                        std::size_t& ahead) {
    const bool message = item.work == GatewayWork::message;
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_)
                return Pushed::closed;
            if (message && ended_)
                return Pushed::ended;
            // Logon and release marks never count against capacity, so they go in even when the
            // queue is full.
            if (!message || messages_ < capacity_)
                break;
            // Full: room comes as the gateway takes messages, or as what waits is refused
            // once it has done nothing for the bound.
            const auto until = moved_ + stall_ + grace;
            if (Clock::now() >= until)
                return Pushed::full;
            changed_.wait_until(lock, until);
        }
        if (!message) {
            // A later mark replaces the earlier one of its kind, so at most one Logon and one
            // release wait at once.
            const auto earlier = std::find_if(items_.begin(), items_.end(),
                                              [&](const auto& w) { return w.work == item.work; });
            if (earlier != items_.end())
                items_.erase(earlier);
        }
        if (item.work == GatewayWork::logon)
            ended_ = false;
        item.number = pushed_++;
        // Counted after any replaced mark is erased and before this item goes in.
        ahead = items_.size();
        // The stall clock starts when a message reaches a queue holding none, so time spent idle
        // before it does not count as a stall.
        if (message && messages_++ == 0)
            moved_ = Clock::now();
        items_.push_back(std::move(item));
        // Only during a call: the worker's next planned look is after this message's stall
        // deadline, so it is woken to look sooner.
        wake = message && WorkerLate();
    }
    changed_.notify_all();
    if (wake)
        wake_worker_();
    return Pushed::queued;
}

std::optional<GatewayFront> GatewayQueue::Front() const {
    const std::lock_guard lock(mutex_);
    if (items_.empty())
        return std::nullopt;
    const GatewayItem& front = items_.front();
    GatewayFront seen{front.work, front.number, {}, front.venue, front.instrument};
    // Left at max when only marks wait, since marks never stall.
    if (messages_ > 0)
        seen.stalls = moved_ + stall_;
    return seen;
}

std::optional<GatewayItem> GatewayQueue::TakeFront() {
    std::optional<GatewayItem> taken;
    {
        const std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        taken.emplace(std::move(items_.front()));
        items_.pop_front();
        if (taken->work == GatewayWork::message)
            --messages_;
        // Taking a mark also counts as the gateway moving, so the waiting messages get a fresh
        // bound.
        moved_ = Clock::now();
    }
    // Room for a message waiting for it.
    changed_.notify_all();
    return taken;
}

void GatewayQueue::Heard() {
    // A message waiting for room and the worker look at the bound again when theirs ends.
    const std::lock_guard lock(mutex_);
    moved_ = Clock::now();
}

void GatewayQueue::BeginCall() {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        in_call_ = true;
        wake = WorkerLate();
    }
    if (wake)
        wake_worker_();
}

void GatewayQueue::EndCall() {
    const std::lock_guard lock(mutex_);
    in_call_ = false;
}

bool GatewayQueue::Stalled(Refuser who, Clock::time_point now) const {
    const std::lock_guard lock(mutex_);
    return StalledNow(who, now);
}

bool GatewayQueue::RefuseStalled(Refuser who, Clock::time_point now, const Refuse& refuse) {
    {
        const std::lock_guard lock(mutex_);
        if (!StalledNow(who, now))
            return false;
        std::deque<GatewayItem> marks;
        for (auto& item : items_) {
            if (item.work == GatewayWork::message)
                refuse(item.record);
            else
                marks.push_back(std::move(item));
        }
        // Marks keep their order; only messages are refused, oldest first.
        items_ = std::move(marks);
        messages_ = 0;
    }
    changed_.notify_all();
    return true;
}

GatewayQueue::Clock::time_point GatewayQueue::WorkerWaitsUntil(Clock::time_point until) {
    const std::lock_guard lock(mutex_);
    if (in_call_ && messages_ > 0)
        until = std::min(until, moved_ + stall_);
    worker_looks_ = until;
    return until;
}

void GatewayQueue::AwaitItem(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return stopped_ || poked_ || !items_.empty(); });
    // A Poke made before the wait satisfies the predicate at once, and clearing poked_ here means
    // one Poke ends exactly one wait.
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

void GatewayQueue::EndSession() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
}

void GatewayQueue::RefuseAll(Closing closing, const Refuse& refuse) {
    {
        const std::lock_guard lock(mutex_);
        // A Logon waiting when a session ends has begun the next session: it stays, with what
        // came after it, and that session takes what follows. A stop refuses everything.
        const auto kept =
            closing == Closing::queue
                ? items_.end()
                : std::find_if(items_.begin(), items_.end(), [](const GatewayItem& item) {
                      return item.work == GatewayWork::logon;
                  });
        for (auto item = items_.begin(); item != kept; ++item) {
            if (item->work != GatewayWork::message)
                continue;
            refuse(item->record);
            // Only messages ahead of a kept Logon are subtracted; those behind it still count
            // toward capacity.
            --messages_;
        }
        const bool logon_waits = kept != items_.end();
        items_.erase(items_.begin(), kept);
        if (closing == Closing::queue)
            stopped_ = true;
        else
            ended_ = !logon_waits;
    }
    changed_.notify_all();
}

bool GatewayQueue::Stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

bool GatewayQueue::WorkerLate() const {
    // Strictly earlier: a worker planning to look exactly at the deadline is not late.
    return in_call_ && messages_ > 0 && moved_ + stall_ < worker_looks_;
}

} // namespace mvr::trader
