#pragma once
// The day's data log as the replication link uses it: the primary loads its list from it,
// the standby appends what it receives.
#include "gateway/standby/message_list.h"

#include <functional>
#include <memory>

namespace mvr4::server::backup {

class BackupDataLog {
public:
    virtual ~BackupDataLog() = default;
    // Every record in file order.
    virtual void ForEach(const std::function<void(const StoredMessage&)>& visit) const = 0;
    // False when the log refused the record (full, read-only).
    virtual bool Put(const StoredMessage& message) = 0;
};

// Adapts a record store (the data log's FileMappingStore) to the link.
template <class Store> class StoreDataLog final : public BackupDataLog {
public:
    explicit StoreDataLog(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void ForEach(const std::function<void(const StoredMessage&)>& visit) const override {
        for (auto it = store_->begin(); it != store_->end(); ++it)
            visit(*it);
    }
    bool Put(const StoredMessage& message) override { return store_->Put(message) != Store::npos; }

private:
    std::shared_ptr<Store> store_;
};

} // namespace mvr4::server::backup
