#pragma once
// The input and output caches: what the trader knows of each message by its place in the
// FIX sequence (MsgSeqNum less the offset). Elements never move and are read and written
// under the cache's lock; the caller bounds how far an index may run ahead.
#include "interfaces/message_enums.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace mvr::trader {

struct CacheEntry {
    MessageType type = UNKNOWN_MESSAGE_TYPE; // UNKNOWN: an empty element
    std::uint32_t seq = 0;
    std::uint32_t value = 0;
    std::int16_t connection = -1;
    bool poss_dup = false;
    std::string log_text;

    bool Empty() const { return type == UNKNOWN_MESSAGE_TYPE; }
};

class SequenceCache {
public:
    // Empties the cache and leaves one empty element at index 0.
    void Reset();
    // Puts `entry` at `index`, adding empty elements before it; true when the element
    // there held a message already.
    bool Put(std::size_t index, CacheEntry entry);
    // Makes index `index` exist.
    void Cover(std::size_t index);
    std::optional<CacheEntry> Get(std::size_t index) const;
    std::size_t Size() const;
    // Runs `visit` on each message held, in order, under the cache's lock.
    void Visit(const std::function<void(const CacheEntry&)>& visit) const;

private:
    mutable std::mutex mutex_;
    std::deque<CacheEntry> entries_{1};
};

} // namespace mvr::trader
