/*
 * Gathers requests of three kinds, each under its own mutex. Add records a request and tells the
 * caller whether it must post the task. Take, run by that task, hands over what gathered and
 * clears the waiting state, so the next Add posts again. PendingSync keeps the lowest resend start
 * and whether any answer was asked for; PendingRetransmit widens a single range; PendingFrames
 * keeps a bounded set of distinct numbers.
 */
#include "gateway/session/pending_requests.h"

#include <algorithm>
#include <utility>

namespace mvr4::server {

bool PendingSync::Add(std::optional<std::uint32_t> resend_from, bool answer) {
    const std::lock_guard lock(mutex_);
    if (resend_from) {
        // value_or makes the first resend start stand as given; later ones can only lower it.
        work_.resend_from = std::min(work_.resend_from.value_or(*resend_from), *resend_from);
    }
    work_.answer = work_.answer || answer;
    if (waiting_) {
        ++work_.joined;
        return false;
    }
    waiting_ = true;
    return true;
}

PendingSync::Work PendingSync::Take() {
    const std::lock_guard lock(mutex_);
    waiting_ = false;
    return std::exchange(work_, Work{});
}

bool PendingRetransmit::Add(std::uint32_t from, std::uint32_t to) {
    const std::lock_guard lock(mutex_);
    if (waiting_) {
        work_.from = std::min(work_.from, from);
        work_.to = std::max(work_.to, to);
        ++work_.joined;
        return false;
    }
    waiting_ = true;
    // The first request after a Take sets the range outright, so a range handed over earlier never
    // widens the new one.
    work_ = Work{from, to, 0};
    return true;
}

PendingRetransmit::Work PendingRetransmit::Take() {
    const std::lock_guard lock(mutex_);
    waiting_ = false;
    return std::exchange(work_, Work{});
}

PendingFrames::Added PendingFrames::Add(std::uint32_t n) {
    const std::lock_guard lock(mutex_);
    const bool first = waiting_.empty();
    // A number already waiting reports joined even when the set is full, since it adds nothing.
    // Only an insert into an empty set returns post.
    if (waiting_.count(n) != 0) {
        return Added::joined;
    }
    if (waiting_.size() >= kMaxWaiting) {
        return Added::dropped;
    }
    waiting_.insert(n);
    return first ? Added::post : Added::joined;
}

std::vector<std::uint32_t> PendingFrames::Take() {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> numbers(waiting_.begin(), waiting_.end());
    waiting_.clear();
    return numbers;
}

} // namespace mvr4::server
