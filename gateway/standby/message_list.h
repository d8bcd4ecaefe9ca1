#pragma once
// The replication link's list of stored messages: appends from any thread, reads by index,
// never shrinks. A short lock per call keeps a reader from seeing an entry that another
// thread is still building.
#include "quillion/store/message.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace mvr4::server::backup {

using StoredMessage = version_2_0::Message;

class MessageList {
public:
    // Returns the entry's index.
    std::uint32_t Append(StoredMessage message) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(message));
        return static_cast<std::uint32_t>(entries_.size() - 1);
    }
    // Appends only when the list holds exactly `index` entries.
    bool AppendAt(std::uint32_t index, StoredMessage message) {
        std::lock_guard lock(mutex_);
        if (entries_.size() != index)
            return false;
        entries_.push_back(std::move(message));
        return true;
    }
    std::optional<StoredMessage> At(std::uint32_t index) const {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size())
            return std::nullopt;
        return entries_[index];
    }
    std::uint32_t Size() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(entries_.size());
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<StoredMessage> entries_;
};

} // namespace mvr4::server::backup
