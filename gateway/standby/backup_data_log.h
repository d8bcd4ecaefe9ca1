#pragma once
// The day's data log as the replication link uses it: the primary loads its list from it,
// the standby appends what it receives.
#include "gateway/standby/message_list.h"
#include "quillion/store/unstored_numbers.h"

#include <functional>
#include <memory>

namespace mvr4::server::backup {

class BackupDataLog {
public:
    virtual ~BackupDataLog() = default;
    // Every record in file order, with its offset and its size (frame included).
    virtual void
    ForEach(const std::function<void(const StoredMessage&, std::uint32_t, std::uint32_t)>& visit)
        const = 0;
    // Appends the record taking `size` bytes (its own size when that is more), so that it
    // keeps the size it has in the primary's log. False when the log refused the record
    // (full, read-only).
    virtual bool Put(const StoredMessage& message, std::uint32_t size) = 0;
};

// Adapts a record store (the data log's FileMappingStore) to the link.
template <class Store> class StoreDataLog final : public BackupDataLog {
public:
    explicit StoreDataLog(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void ForEach(const std::function<void(const StoredMessage&, std::uint32_t, std::uint32_t)>&
                     visit) const override {
        for (auto it = store_->begin(); it != store_->end(); ++it) {
            StoredMessage record;
            const std::uint32_t size = store_->ReadRecord(it.Position(), record);
            visit(record, it.Position(), size != 0 ? size : RecordSize(record));
        }
    }
    // A record refused (this log is full) is noted in the log's side counters, so that this
    // gateway made the primary goes on after its number.
    bool Put(const StoredMessage& message, std::uint32_t size) override {
        const std::uint32_t payload =
            size > quillion::kFrameOverhead ? size - quillion::kFrameOverhead : 0;
        if (store_->Put(message, payload) != Store::npos) {
            return true;
        }
        if constexpr (requires(const Store& store) { NoteUnstored(store, message); }) {
            NoteUnstored(*store_, message);
        }
        return false;
    }

private:
    std::shared_ptr<Store> store_;
};

} // namespace mvr4::server::backup
