#pragma once
// The replication link's list of stored messages: appends from any thread, reads by index,
// never shrinks. A short lock per call keeps a reader from seeing an entry that another
// thread is still building.
//
// Each entry keeps its place in the primary's data log: its id there (the record's offset)
// and its size. The places run up with the index, as the records do in the log, so a place
// is found by a binary search. The two sides resume by places, which a damaged stretch the
// primary's log collapsed into one filler leaves as they were, while it changes the count.
#include "gateway/standby/replication_frame.h"
#include "quillion/store/message.h"
#include "quillion/store/record_frame.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace mvr4::server::backup {

using StoredMessage = version_2_0::Message;

// Of a record's content, as both sides hold it: user id, connection id, reference, text and
// both times (FNV-1a). How the record was kept is left out: a standby of an earlier kind
// never had it.
inline std::uint64_t Fingerprint(const StoredMessage& message) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    const auto mix = [&hash](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3u;
        }
    };
    mix(message.UserId(), 1);
    mix(message.ConnectionId(), 1);
    mix(message.Reference(), 4);
    mix(message.Text().size(), 4);
    for (const char c : message.Text())
        mix(static_cast<std::uint8_t>(c), 1);
    mix(message.CreationTime(), 8);
    mix(message.TransmissionTime(), 8);
    return hash;
}

// The bytes a record of the message takes in a data log.
inline std::uint32_t RecordSize(const StoredMessage& message) {
    return static_cast<std::uint32_t>(message.PayloadLength() + quillion::kFrameOverhead);
}

struct ListEntry {
    StoredMessage message;
    std::uint32_t offset = kNoPlace;
    std::uint32_t size = 0;

    // Where the record after it goes.
    std::uint64_t End() const { return std::uint64_t{offset} + size; }
    RecordPlace Place() const { return {offset, size, Fingerprint(message)}; }
};

class MessageList {
public:
    // How many entries a search looks at under one lock, so that appends go on meanwhile.
    static constexpr std::uint32_t kSearchStep = 4096;

    // Appends the message at its place; kNoPlace puts it right after the last entry at the
    // size its record takes. Returns the entry's index.
    std::uint32_t Append(StoredMessage message, std::uint32_t offset = kNoPlace,
                         std::uint32_t size = 0) {
        std::lock_guard lock(mutex_);
        entries_.push_back(Placed(std::move(message), offset, size));
        return static_cast<std::uint32_t>(entries_.size() - 1);
    }
    // Appends only when the list holds exactly `index` entries.
    bool AppendAt(std::uint32_t index, StoredMessage message, std::uint32_t offset = kNoPlace,
                  std::uint32_t size = 0) {
        std::lock_guard lock(mutex_);
        if (entries_.size() != index)
            return false;
        entries_.push_back(Placed(std::move(message), offset, size));
        return true;
    }
    std::optional<ListEntry> At(std::uint32_t index) const {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size())
            return std::nullopt;
        return entries_[index];
    }
    std::optional<ListEntry> Last() const {
        std::lock_guard lock(mutex_);
        if (entries_.empty())
            return std::nullopt;
        return entries_.back();
    }
    std::uint32_t Size() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(entries_.size());
    }
    // Where the record after the last entry goes; 0 when there is none.
    std::uint64_t End() const {
        std::lock_guard lock(mutex_);
        return EndLocked();
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

    // The index of the first entry whose place starts at `offset` or after it; Size() when
    // there is none.
    std::uint32_t FirstFrom(std::uint64_t offset) const {
        std::lock_guard lock(mutex_);
        const auto at = std::lower_bound(
            entries_.begin(), entries_.end(), offset,
            [](const ListEntry& entry, std::uint64_t value) { return entry.offset < value; });
        return static_cast<std::uint32_t>(at - entries_.begin());
    }
    // The index of the last entry whose content has this fingerprint.
    std::optional<std::uint32_t> FindLast(std::uint64_t fingerprint) const {
        for (std::uint32_t end = Size(); end > 0;) {
            std::lock_guard lock(mutex_);
            const std::uint32_t begin = end > kSearchStep ? end - kSearchStep : 0;
            for (std::uint32_t i = end; i > begin; --i) {
                if (Fingerprint(entries_[i - 1].message) == fingerprint)
                    return i - 1;
            }
            end = begin;
        }
        return std::nullopt;
    }

    // How many entries placed from `from` up to `to` hold other content than `except` (by
    // fingerprint).
    std::uint32_t CountOtherThan(std::uint64_t from, std::uint64_t to, std::uint64_t except) const {
        std::uint32_t count = 0;
        for (std::uint32_t i = FirstFrom(from), end = FirstFrom(to); i < end;) {
            std::lock_guard lock(mutex_);
            const std::uint32_t step_end = std::min(end, i + kSearchStep);
            for (; i < step_end; ++i)
                count += Fingerprint(entries_[i].message) != except ? 1 : 0;
        }
        return count;
    }

private:
    // These two under the lock.
    std::uint64_t EndLocked() const { return entries_.empty() ? 0 : entries_.back().End(); }
    ListEntry Placed(StoredMessage message, std::uint32_t offset, std::uint32_t size) const {
        ListEntry entry{std::move(message), offset, size};
        if (entry.offset == kNoPlace) {
            entry.offset =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(EndLocked(), kNoPlace - 1));
            entry.size = RecordSize(entry.message);
        }
        return entry;
    }

    mutable std::mutex mutex_;
    std::deque<ListEntry> entries_;
};

} // namespace mvr4::server::backup
