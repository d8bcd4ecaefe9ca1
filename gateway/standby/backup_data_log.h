#pragma once
// The day's data log as the replication link uses it: the primary loads its list from it,
// the standby appends what it receives.
#include "gateway/standby/message_list.h"
#include "quillion/store/unstored_numbers.h"

#include <functional>
#include <memory>
#include <vector>

namespace mvr4::server::backup {

// Bytes of the log from `offset` to `end`.
struct LogStretch {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
};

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
    // The damaged stretches that records follow, found when the log was opened, in file
    // order: the records they held are lost, and one filler (or nothing) stands for them.
    virtual std::vector<LogStretch> Damaged() const { return {}; }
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
    std::vector<LogStretch> Damaged() const override {
        std::vector<LogStretch> out;
        if constexpr (requires(const Store& store) { store.Damage(); }) {
            for (const auto& stretch : store_->Damage())
                out.push_back({stretch.offset, stretch.end});
        }
        return out;
    }

private:
    std::shared_ptr<Store> store_;
};

} // namespace mvr4::server::backup
