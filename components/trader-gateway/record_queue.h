#pragma once
// A FIFO queue of records shared by producers on any thread and the one worker that empties
// it. Each operation holds the queue's lock for a move only, so producers never wait on the
// worker's hand-over to the host.
#include "components/trader-gateway/records.h"

#include <deque>
#include <mutex>

namespace mvr::trader {

class RecordQueue {
public:
    void push(Record record) {
        const std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    bool try_pop(Record& out) {
        const std::lock_guard lock(mutex_);
        if (records_.empty())
            return false;
        out = std::move(records_.front());
        records_.pop_front();
        return true;
    }
    bool empty() const {
        const std::lock_guard lock(mutex_);
        return records_.empty();
    }
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<Record> records_;
};

} // namespace mvr::trader
