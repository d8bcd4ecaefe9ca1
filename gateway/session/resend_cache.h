#pragma once
// The frames sent on a connection, by their sequence number, so that any of them can be
// sent again when the exchange asks. A long day sends more frames than memory should hold:
// the newest frames stay in memory up to a bound in bytes, and of older ones only where
// their record lies in the data log is kept, so that a resend reads them back from there.
// What is kept of older frames grows with the data log, which has its own bound.
//
// Numbers come from two sides. The session's own numbers are taken as they come. A number
// the exchange names (a 508's last received) moves the numbering only within reach of
// what was sent, since taking a far one would move every later order there. Its own short
// lock makes every call safe from any thread.
#include "gateway/session/number_runs.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvr4::server {

class ResendCache {
public:
    // Bytes of frames held in memory unless told otherwise: some hundred thousand orders.
    static constexpr std::size_t kDefaultMemoryBound = std::size_t{64} << 20;
    // How far past the numbers used a number named by the exchange may move the numbering.
    // A cache holding no frame takes any number: after a manual recovery (the day's log
    // removed) the exchange's number is where the day stands.
    static constexpr std::uint32_t kMaxJump = 1'000'000;
    // No record in the data log.
    static constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu;

    explicit ResendCache(std::size_t memory_bound = kDefaultMemoryBound);

    // Empties the cache; its size becomes `size` (no entry held).
    void Reset(std::uint32_t size);
    // One past the highest number used or taken.
    std::uint32_t Size() const;
    // Takes a size the exchange names: grows to it when it lies within reach (kMaxJump past
    // Size(), or any size while no frame is held); false, and nothing changed, otherwise.
    bool GrowTo(std::uint32_t size);
    // Keeps the frame sent with number n and the data log offset of its record (kNoRecord
    // when it has none). An empty frame keeps only the record. Entry n is replaced when it
    // exists; the size grows past n. False for a number of more than eight digits.
    bool Put(std::uint32_t n, std::u16string frame, std::uint32_t record);

    // Entry n: its frame when it is still in memory (empty otherwise), and its record.
    struct Held {
        std::u16string frame;
        std::uint32_t record = kNoRecord;
    };
    std::optional<Held> Find(std::uint32_t n) const;
    // As Find, and a frame in memory is marked as resent (position 4 becomes 'Y') first.
    std::optional<Held> MarkResent(std::uint32_t n);

    // The first number from `from` on that has an entry; Size() when none has.
    std::uint32_t NextFrame(std::uint32_t from) const;
    // The runs [first, last] of numbers in [from, to) without an entry, at most `limit`.
    std::vector<NumberRun> EmptyRuns(std::uint32_t from, std::uint32_t to, std::size_t limit) const;

    std::size_t MemoryBound() const { return memory_bound_; }
    // What a frame of that many characters counts against the bound.
    static std::size_t CostOfFrame(std::size_t characters);
    // Bytes the frames in memory take, as counted against the bound.
    std::size_t MemoryInUse() const;
    // Entries whose frame is still in memory.
    std::size_t FramesInMemory() const;

private:
    struct Entry {
        std::uint32_t number;
        std::uint32_t record;
        std::u16string frame;
    };
    struct Older {
        std::uint32_t number;
        std::uint32_t record;
    };

    static std::size_t Cost(const Entry& entry);
    bool HasEntries() const { return !window_.empty() || !older_.empty(); }
    void Insert(Entry entry);
    void Evict();
    const Entry* InWindow(std::uint32_t n) const;
    const Older* InOlder(std::uint32_t n) const;

    const std::size_t memory_bound_;
    mutable std::mutex mutex_;
    std::uint32_t size_ = 0;
    // The newest entries, by number; every number here is above every number in older_.
    std::deque<Entry> window_;
    std::size_t window_bytes_ = 0;
    // Entries whose frame left memory, by number: only where their record lies.
    std::vector<Older> older_;
};

} // namespace mvr4::server
