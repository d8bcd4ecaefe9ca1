/*
 * Gates direct routing by a mutex-guarded state of holding, flushing or open. Admit appends to the
 * held list while holding. Open swaps the list out in batches and routes each batch outside the
 * lock until it finds the list empty, then opens. Close hands back what is left. Threads other
 * than the flusher wait on the condition variable until the flush ends or the flush wait runs out.
 */
#include "host/direct_hold.h"

#include <utility>

namespace mvr::host {

DirectHold::Admission DirectHold::Admit(std::span<ISMessage* const> messages) {
    std::unique_lock lock(mutex_);
    if (state_ == State::flushing && std::this_thread::get_id() != flusher_)
        flushed_.wait_for(lock, flush_wait_, [&] { return state_ != State::flushing; });
    // After a timed-out wait, a non-flusher routes its own messages even while still flushing. The
    // flusher's own hand-ins are held, so they follow its batch.
    if (state_ == State::open ||
        (state_ == State::flushing && std::this_thread::get_id() != flusher_))
        return Admission::route;
    // The check is written as a subtraction so the sum cannot overflow. Since held_ never passes
    // kMaximum, it cannot wrap either: with 250 held and 10 offered, 10 > 6, so the result is
    // full.
    if (messages.size() > kMaximum - held_.size())
        return Admission::full;
    held_.insert(held_.end(), messages.begin(), messages.end());
    return Admission::held;
}

void DirectHold::Open(const std::function<void(ISMessage*)>& route) {
    {
        const std::lock_guard lock(mutex_);
        state_ = State::flushing;
        flusher_ = std::this_thread::get_id();
    }
    for (;;) {
        std::vector<ISMessage*> batch;
        {
            const std::lock_guard lock(mutex_);
            if (held_.empty()) {
                state_ = State::open;
                break;
            }
            batch.swap(held_);
        }
        // Routed outside the lock: a delivery may hand further messages in.
        for (ISMessage* message : batch)
            route(message);
    }
    flushed_.notify_all();
}

void DirectHold::Hold() {
    const std::lock_guard lock(mutex_);
    state_ = State::holding;
}

std::vector<ISMessage*> DirectHold::Close() {
    std::vector<ISMessage*> left;
    {
        const std::lock_guard lock(mutex_);
        state_ = State::open;
        left.swap(held_);
    }
    flushed_.notify_all();
    return left;
}

} // namespace mvr::host
