#pragma once
// Where a broker's query of today's log after a message id may start reading, and which of
// the records after that it may skip. The id a broker asks from is a record's reference (for
// a received record, the exchange's number), not its place in the log, so places come from a
// small index kept per connection over blocks of `stride` records: at each block's start, the
// highest reference so far among the records that a broker's query could select for some
// broker, and within each block the lowest and highest of them. A query after id M may start
// at the last block whose start's highest is not above M: every such record before it has a
// reference of M or less, which the query skips anyway. After that, a block whose references
// all lie at or below M, or all above the highest a query still takes, need not be read. The
// member's own orders carry numbers of another count and never count. A reference that falls
// back (a session numbered anew) or comes late (a frame the log had lost, asked for again and
// stored at the end) only makes more blocks read, never a record skipped.
//
// The index grows with the log: each call of Extend reads the records appended since the
// last, so every record is read once. Not thread-safe: its owner serialises the calls.
#include "quillion/store/data_log.h"

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace mvr4::server {

class ReferenceIndex {
public:
    static constexpr std::uint32_t kStride = 1024;

    // A block's records: those after `skip_through` (the record before it, npos before the
    // log's first) through `last`; and the lowest and highest reference of one connection's
    // selectable records among them (lowest above highest when it has none).
    struct Block {
        std::uint32_t skip_through = DataLog::npos;
        std::uint32_t last = DataLog::npos;
        std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t highest = 0;
    };

    explicit ReferenceIndex(std::uint32_t stride = kStride) : stride_(stride ? stride : 1) {}

    // Reads the records of `log` appended since the last call, up to the first one not yet
    // whole. `log` is the same log at every call.
    void Extend(const DataLog& log);
    // The last record that a query of `connection` after `message_id` need not read (the one
    // before a block, or the last one read): the query reads from the record after it, from
    // the log's first when npos.
    std::uint32_t SkipThrough(std::uint8_t connection, std::uint32_t message_id) const;
    // The first record after `skip_through` (SkipThrough), or the log's end.
    static DataLog::Iterator After(const DataLog& log, std::uint32_t skip_through);

    // The blocks read so far, the last one perhaps not yet full; a query after `message_id`
    // need read none before FirstBlock's.
    std::size_t Blocks() const { return checkpoints_.size(); }
    std::size_t FirstBlock(std::uint8_t connection, std::uint32_t message_id) const;
    Block BlockOf(std::uint8_t connection, std::size_t block) const;
    // The last record read (npos before the first).
    std::uint32_t LastRead() const { return last_; }

    // True for a record that some broker's query can select (BrokerSelects, for some caller
    // and an id below its reference).
    static bool Selectable(const version_2_0::Message& record);

private:
    struct Span {
        std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t highest = 0;
    };
    struct Marks {
        std::vector<std::uint32_t> highest; // at each block's start, of the records before it
        std::vector<Span> spans;            // of each block's own records
        std::uint32_t running = 0;          // of every record read
    };
    Marks& MarksOf(std::uint8_t connection);

    const std::uint32_t stride_;
    std::uint32_t last_ = DataLog::npos; // the last record read
    std::uint32_t since_checkpoint_ = 0; // records read since the last block began
    // Each block's start as the record before it (npos before the first record).
    std::vector<std::uint32_t> checkpoints_;
    std::map<std::uint8_t, Marks> marks_;
};

} // namespace mvr4::server
