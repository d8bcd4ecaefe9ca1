#pragma once
// Where a broker's query of today's log after a message id may start reading. The id a
// broker asks from is a record's reference (for a received record, the exchange's number),
// not its place in the log, so the place comes from a small index kept per connection: at
// a checkpoint every `stride` records, the highest reference so far among the records that
// a broker's query could select for some broker. A query after id M may start at the last
// checkpoint whose highest is not above M: every such record before it has a reference of M
// or less, which the query skips anyway. The member's own orders carry numbers of another
// count and never raise it. A reference that falls back (a session numbered anew) only makes
// a walk start earlier, never skip a record.
//
// The index grows with the log: each call of Extend reads the records appended since the
// last, so every record is read once. Not thread-safe: its owner serialises the calls.
#include "quillion/store/data_log.h"

#include <cstdint>
#include <map>
#include <vector>

namespace mvr4::server {

class ReferenceIndex {
public:
    static constexpr std::uint32_t kStride = 1024;

    explicit ReferenceIndex(std::uint32_t stride = kStride) : stride_(stride ? stride : 1) {}

    // Reads the records of `log` appended since the last call, up to the first one not yet
    // whole. `log` is the same log at every call.
    void Extend(const DataLog& log);
    // The last record that a query of `connection` after `message_id` need not read (the one
    // before a checkpoint, or the last one read): the query reads from the record after it,
    // from the log's first when npos.
    std::uint32_t SkipThrough(std::uint8_t connection, std::uint32_t message_id) const;
    // The first record after `skip_through` (SkipThrough), or the log's end.
    static DataLog::Iterator After(const DataLog& log, std::uint32_t skip_through);

    // True for a record that some broker's query can select (BrokerSelects, for some caller
    // and an id below its reference).
    static bool Selectable(const version_2_0::Message& record);

private:
    struct Marks {
        std::vector<std::uint32_t> highest; // at each checkpoint, of the records before it
        std::uint32_t running = 0;          // of every record read
    };
    Marks& MarksOf(std::uint8_t connection);

    const std::uint32_t stride_;
    std::uint32_t last_ = DataLog::npos; // the last record read
    std::uint32_t since_checkpoint_ = 0; // records read since the last checkpoint
    // Each checkpoint as the record before it (npos before the first record).
    std::vector<std::uint32_t> checkpoints_;
    std::map<std::uint8_t, Marks> marks_;
};

} // namespace mvr4::server
