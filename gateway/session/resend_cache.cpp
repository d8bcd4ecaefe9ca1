#include "gateway/session/resend_cache.h"

#include "gateway/session/data_frame.h"

#include <algorithm>
#include <utility>

namespace mvr4::server {

void ResendCache::Reset(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    entries_.shrink_to_fit();
    base_ = size;
}

std::uint32_t ResendCache::Size() const {
    std::lock_guard lock(mutex_);
    return base_ + static_cast<std::uint32_t>(entries_.size());
}

bool ResendCache::CanHold(std::uint32_t n) const {
    std::lock_guard lock(mutex_);
    return CanHoldLocked(n);
}

bool ResendCache::CanHoldLocked(std::uint32_t n) const {
    if (n > frame::kHighestSequence) {
        return false;
    }
    if (entries_.empty()) {
        // Entries below the first one held stay implicit.
        return n >= base_ || base_ - n <= kMaxEntries;
    }
    const std::uint32_t top = base_ + static_cast<std::uint32_t>(entries_.size());
    return std::max(top, n + 1) - std::min(base_, n) <= kMaxEntries;
}

bool ResendCache::GrowTo(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    const std::uint32_t top = base_ + static_cast<std::uint32_t>(entries_.size());
    if (size <= top) {
        return true;
    }
    if (size - 1 > frame::kHighestSequence) {
        return false;
    }
    if (entries_.empty()) {
        base_ = size; // nothing held yet: the new size stays implicit
        return true;
    }
    if (!CanHoldLocked(size - 1)) {
        return false;
    }
    entries_.resize(size - base_);
    return true;
}

bool ResendCache::Put(std::uint32_t n, std::u16string frame) {
    std::lock_guard lock(mutex_);
    if (!CanHoldLocked(n)) {
        return false;
    }
    if (entries_.empty() && n >= base_) {
        base_ = n;
    } else if (n < base_) {
        const std::uint32_t top = base_ + static_cast<std::uint32_t>(entries_.size());
        entries_.insert(entries_.begin(), base_ - n, std::u16string());
        base_ = n;
        if (entries_.size() < top - base_) {
            entries_.resize(top - base_);
        }
    }
    if (n - base_ >= entries_.size()) {
        entries_.resize(n - base_ + 1);
    }
    entries_[n - base_] = std::move(frame);
    return true;
}

std::u16string ResendCache::Get(std::uint32_t n) const {
    std::lock_guard lock(mutex_);
    if (n < base_ || n - base_ >= entries_.size()) {
        return {};
    }
    return entries_[n - base_];
}

std::optional<std::u16string> ResendCache::MarkResent(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    if (n < base_ || n - base_ >= entries_.size()) {
        return std::nullopt;
    }
    std::u16string& entry = entries_[n - base_];
    if (entry.size() <= frame::kPayloadPosition) {
        return std::nullopt;
    }
    entry[frame::kFlagPosition] = frame::kResent;
    return entry;
}

std::uint32_t ResendCache::NextFrame(std::uint32_t from) const {
    std::lock_guard lock(mutex_);
    for (std::uint32_t n = std::max(from, base_); n - base_ < entries_.size(); ++n) {
        if (entries_[n - base_].size() > frame::kPayloadPosition) {
            return n;
        }
    }
    return base_ + static_cast<std::uint32_t>(entries_.size());
}

std::vector<ResendCache::Run> ResendCache::EmptyRuns(std::uint32_t from, std::uint32_t to,
                                                     std::size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<Run> runs;
    const auto empty = [&](std::uint32_t n) {
        return n < base_ || n - base_ >= entries_.size() || entries_[n - base_].size() < 2;
    };
    std::uint32_t n = from;
    while (n < to && runs.size() < limit) {
        if (!empty(n)) {
            ++n;
            continue;
        }
        const std::uint32_t first = n;
        // Implicit entries below the base are one run, skipped in one step.
        n = n < base_ ? std::min(base_, to) : n + 1;
        while (n < to && empty(n)) {
            n = n < base_ ? std::min(base_, to) : n + 1;
        }
        runs.push_back(Run{first, n - 1});
    }
    return runs;
}

} // namespace mvr4::server
