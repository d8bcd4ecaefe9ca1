/*
 * Keeps the elements in a deque guarded by one mutex: each member holds the lock for its whole
 * body, and Get returns a copy made under it. Put and Cover grow the deque with empty elements up
 * to the index asked for. Visit skips empty elements and calls its visitor while holding the lock,
 * so the visitor must not call back into the same cache.
 */
#include "components/trader-gateway/sequence_cache.h"

namespace mvr::trader {

void SequenceCache::Reset() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
    entries_.emplace_back();
}

bool SequenceCache::Put(std::size_t index, CacheEntry entry) {
    const std::lock_guard lock(mutex_);
    if (entries_.size() <= index)
        entries_.resize(index + 1);
    const bool held = !entries_[index].Empty();
    entries_[index] = std::move(entry);
    return held;
}

void SequenceCache::Cover(std::size_t index) {
    const std::lock_guard lock(mutex_);
    if (entries_.size() <= index)
        entries_.resize(index + 1);
}

std::optional<CacheEntry> SequenceCache::Get(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    if (index >= entries_.size())
        return std::nullopt;
    return entries_[index];
}

std::size_t SequenceCache::Size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

void SequenceCache::Visit(const std::function<void(const CacheEntry&)>& visit) const {
    const std::lock_guard lock(mutex_);
    for (const CacheEntry& entry : entries_)
        if (!entry.Empty())
            visit(entry);
}

} // namespace mvr::trader
