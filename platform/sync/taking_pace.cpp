#include "platform/sync/taking_pace.h"

#include <algorithm>

namespace mvr::sync {

using std::chrono::milliseconds;

void TakingPace::Start(milliseconds timeout) {
    timeout_ = timeout;
    patience_ = timeout;
}

void TakingPace::Connected(Clock::time_point now) {
    taken_at_ = now;
    acked_ = 0;
    owed_ = false;
    full_ = false;
    buffers_ = 0;
    full_since_.reset();
    room_when_full_ = 0;
}

void TakingPace::Look(Clock::time_point now, std::uint64_t acked, std::uint64_t written,
                      std::optional<std::uint64_t> window) {
    const bool took = acked != acked_;
    if (window)
        buffers_ = std::max(buffers_, *window);
    // Room again after its buffers were full: they hold at least this much.
    if (took && full_)
        buffers_ = std::max(buffers_, acked - acked_);
    // Its buffers are full when it took nothing for a whole look while it owed more than the
    // room it advertises (a window smaller than a segment waits for the probes too). Only its
    // reading makes room from here on, beyond the room it still had: what it takes beyond that
    // is its pace, until it catches up.
    full_ = !took && owed_ && now - taken_at_ >= LookEvery() && window && *window < written - acked;
    if (full_ && !full_since_) {
        full_since_ = taken_at_;
        room_when_full_ = acked + *window;
    }
    owed_ = acked < written;
    if (!owed_)
        full_since_.reset();
    if (took || !owed_)
        taken_at_ = now;
    acked_ = acked;
    if (const auto paced = Paced())
        patience_ = *paced;
}

std::optional<milliseconds> TakingPace::Paced() const {
    if (!full_since_ || buffers_ == 0)
        return std::nullopt;
    const std::uint64_t taken = acked_ > room_when_full_ ? acked_ - room_when_full_ : 0;
    const auto span = std::chrono::duration_cast<milliseconds>(taken_at_ - *full_since_);
    // Too little to tell its reading from room its system found without it.
    if (taken == 0 || 4 * taken < buffers_ || span.count() <= 0)
        return std::nullopt;
    // The time its buffers take to empty at the pace it showed.
    const double drain = static_cast<double>(span.count()) * static_cast<double>(buffers_) /
                         static_cast<double>(taken);
    const double allowance = static_cast<double>(timeout_.count()) + 4 * drain;
    if (allowance >= static_cast<double>(kLongest.count()))
        return kLongest;
    return milliseconds(static_cast<milliseconds::rep>(allowance));
}

bool TakingPace::Reads() const {
    return full_since_ && acked_ > room_when_full_;
}

milliseconds TakingPace::Allowance() const {
    if (const auto paced = Paced())
        return *paced;
    // It took bytes its full buffers had no room for: it reads, too little yet to tell how
    // fast. It is given what a reader that empties its buffers within the time-out would be.
    if (Reads())
        return std::max(patience_, 5 * timeout_);
    return patience_;
}

void TakingPace::Dropped() {
    patience_ = std::min(2 * Allowance(), kLongest);
}

} // namespace mvr::sync
