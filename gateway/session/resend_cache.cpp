/*
 * Holds sent frames in two stores, both sorted by number, under one mutex. window_ is a deque of
 * the newest entries with their frames. older_ is a vector of number and record for entries whose
 * frame was evicted or never given. Put inserts an entry, then evicts from the front of window_
 * until its byte count fits memory_bound_; each evicted entry that has a record moves to the end
 * of older_, and that end stays sorted because every window_ number is above every older_ number.
 * Lookups try window_ and then older_. NextFrame and EmptyRuns walk older_ and then window_, so
 * the numbers they see rise.
 */
#include "gateway/session/resend_cache.h"

#include "gateway/session/data_frame.h"

#include <algorithm>
#include <utility>

namespace mvr4::server {

namespace {

// The one helper serves both window_ and older_, since both entry types carry a number field and
// are sorted by it.
template <class Range> auto LowerBound(Range& range, std::uint32_t n) {
    return std::lower_bound(
        range.begin(), range.end(), n,
        [](const auto& entry, std::uint32_t number) { return entry.number < number; });
}

// An entry stands for its number when it holds a frame or says where its record lies.
bool Holds(const std::u16string& frame, std::uint32_t record) {
    return frame.size() >= 2 || record != ResendCache::kNoRecord;
}

} // namespace

ResendCache::ResendCache(std::size_t memory_bound) : memory_bound_(memory_bound) {}

std::size_t ResendCache::CostOfFrame(std::size_t characters) {
    // Only the entry struct and the frame's characters are counted. For example, a 100-character
    // frame costs sizeof(Entry) + 200 bytes.
    return sizeof(Entry) + characters * sizeof(char16_t);
}

std::size_t ResendCache::Cost(const Entry& entry) {
    return CostOfFrame(entry.frame.size());
}

void ResendCache::Reset(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    window_.clear();
    // shrink_to_fit asks for the storage to be released too, not just the elements.
    window_.shrink_to_fit();
    window_bytes_ = 0;
    older_.clear();
    older_.shrink_to_fit();
    size_ = size;
}

std::uint32_t ResendCache::Size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

bool ResendCache::GrowTo(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    if (size <= size_) {
        return true;
    }
    // size > size_ here, so size is at least 1 and size - 1 cannot wrap. The jump limit applies
    // only while an entry is held. For example, with size_ 100 and entries held, 1'000'100 is
    // taken but 1'000'101 is refused.
    if (size - 1 > frame::kHighestSequence || (HasEntries() && size - size_ > kMaxJump)) {
        return false;
    }
    size_ = size;
    return true;
}

bool ResendCache::Put(std::uint32_t n, std::u16string frame, std::uint32_t record) {
    // The number is checked before the lock is taken; a refused number changes nothing.
    if (n > frame::kHighestSequence) {
        return false;
    }
    std::lock_guard lock(mutex_);
    Insert(Entry{n, record, std::move(frame)});
    // The max keeps size_ from shrinking when a lower number is replaced.
    size_ = std::max(size_, n + 1);
    Evict();
    return true;
}

void ResendCache::Insert(Entry entry) {
    const bool before_window = window_.empty() || entry.number < window_.front().number;
    // Numbers at or below the highest in older_ cannot join window_ without breaking its order, so
    // only their record is kept. An empty frame below the window also goes to older_. An empty
    // frame above the window's front goes into window_ at the cost of the struct alone.
    if ((!older_.empty() && entry.number <= older_.back().number) ||
        (entry.frame.empty() && before_window)) {
        // Among those that left memory, or with no frame to hold: only where its record
        // lies is kept.
        const auto at = LowerBound(older_, entry.number);
        if (at != older_.end() && at->number == entry.number) {
            at->record = entry.record;
        } else {
            older_.insert(at, Older{entry.number, entry.record});
        }
        return;
    }
    // The cost is added before the frame is moved out of entry.
    window_bytes_ += Cost(entry);
    // The session's numbers only grow, and the replay hands them over sorted: the entry
    // almost always goes at the end.
    if (window_.empty() || window_.back().number < entry.number) {
        window_.push_back(std::move(entry));
        return;
    }
    const auto at = LowerBound(window_, entry.number);
    if (at != window_.end() && at->number == entry.number) {
        // A replaced entry's old cost is taken off, so window_bytes_ keeps matching what window_
        // holds.
        window_bytes_ -= Cost(*at);
        *at = std::move(entry);
    } else {
        window_.insert(at, std::move(entry));
    }
}

void ResendCache::Evict() {
    // The newest frame stays, whatever its size.
    while (window_bytes_ > memory_bound_ && window_.size() > 1) {
        Entry& oldest = window_.front();
        window_bytes_ -= Cost(oldest);
        // A frame whose record never reached the data log cannot be read back.
        if (oldest.record != kNoRecord) {
            older_.push_back(Older{oldest.number, oldest.record});
        }
        window_.pop_front();
    }
}

const ResendCache::Entry* ResendCache::InWindow(std::uint32_t n) const {
    const auto at = LowerBound(window_, n);
    return at != window_.end() && at->number == n ? &*at : nullptr;
}

const ResendCache::Older* ResendCache::InOlder(std::uint32_t n) const {
    const auto at = LowerBound(older_, n);
    return at != older_.end() && at->number == n ? &*at : nullptr;
}

std::optional<ResendCache::Held> ResendCache::Find(std::uint32_t n) const {
    std::lock_guard lock(mutex_);
    if (const Entry* entry = InWindow(n)) {
        return Held{entry->frame, entry->record};
    }
    if (const Older* older = InOlder(n)) {
        return Held{{}, older->record};
    }
    return std::nullopt;
}

std::optional<ResendCache::Held> ResendCache::MarkResent(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    const auto at = LowerBound(window_, n);
    if (at != window_.end() && at->number == n) {
        // A frame too short to have the flag position is returned unmarked.
        if (at->frame.size() > frame::kFlagPosition) {
            at->frame[frame::kFlagPosition] = frame::kResent;
        }
        // The mark is written into the cached frame itself, so later Finds and resends of n return
        // it marked too.
        return Held{at->frame, at->record};
    }
    if (const Older* older = InOlder(n)) {
        return Held{{}, older->record};
    }
    return std::nullopt;
}

std::uint32_t ResendCache::NextFrame(std::uint32_t from) const {
    std::lock_guard lock(mutex_);
    // older_ is walked first because its numbers lie below window_'s, so the first hit is the
    // lowest. An older_ entry made from an empty frame with kNoRecord does not count.
    for (auto at = LowerBound(older_, from); at != older_.end(); ++at) {
        if (Holds({}, at->record)) {
            return at->number;
        }
    }
    for (auto at = LowerBound(window_, from); at != window_.end(); ++at) {
        if (Holds(at->frame, at->record)) {
            return at->number;
        }
    }
    return size_;
}

std::vector<NumberRun> ResendCache::EmptyRuns(std::uint32_t from, std::uint32_t to,
                                              std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<NumberRun> runs;
    std::uint32_t next = from; // the first number not yet known to be held
    // A number below next or at or past `to` is skipped, and nothing is added once limit runs
    // exist. A gap between next and n becomes a run. For example, with from 10, to 20 and held 12
    // and 13, the result is {10,11} and then the tail {14,19}.
    const auto held = [&](std::uint32_t n) {
        if (n < next || n >= to || runs.size() >= limit) {
            return;
        }
        if (n > next) {
            runs.push_back(NumberRun{next, n - 1});
        }
        next = n + 1;
    };
    for (auto at = LowerBound(older_, from); at != older_.end() && at->number < to; ++at) {
        if (Holds({}, at->record)) {
            held(at->number);
        }
    }
    for (auto at = LowerBound(window_, from); at != window_.end() && at->number < to; ++at) {
        if (Holds(at->frame, at->record)) {
            held(at->number);
        }
    }
    // The tail from the last held number up to to - 1 counts as one more run if the limit allows.
    if (next < to && runs.size() < limit) {
        runs.push_back(NumberRun{next, to - 1});
    }
    return runs;
}

std::size_t ResendCache::MemoryInUse() const {
    std::lock_guard lock(mutex_);
    return window_bytes_;
}

std::size_t ResendCache::FramesInMemory() const {
    std::lock_guard lock(mutex_);
    return window_.size();
}

} // namespace mvr4::server
