#pragma once
// A small file of counters kept beside a record file, for what its writers must remember and
// its records cannot hold (what a full data log refused: see unstored_numbers.h).
//
// File: 16 bytes of header ("MVRSIDE1", the number of counters as a u32 and four zero
// bytes), then the counters, each a u32 (little-endian), to kFileSize bytes in all. The file
// is made only when a counter first changes, with the record file's mode and, where it can,
// its owner; until then it does not exist. Once it exists each change goes straight into its
// mapping, so a process killed at any instant loses none; the record file's writer flushes it
// with its own periodic flush. A file that cannot be made (a full disk) is reported, the
// values are kept in memory meanwhile, and it is tried again at most once a second.
//
// Counters only move one way, so a change may be applied twice: Raise keeps the highest
// value, Lower the lowest non-zero one (0 is none), Count adds one. Changes are lock-free
// once the file is mapped.
#include "platform/sync/unique_fd.h"
#include "quillion/store/store_reporter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quillion {

class SideCounters {
public:
    static constexpr std::size_t kFileSize = 8192;
    static constexpr std::size_t kHeaderSize = 16;
    static constexpr std::size_t kCount = (kFileSize - kHeaderSize) / sizeof(std::uint32_t);

    // The counters at `path` of the writer of a record file, whose descriptor `record_fd`
    // (open as long as this object) gives the mode and owner. With `fresh` (the record file was
    // just made), a file left at `path` belonged to a record file that is gone: it is removed
    // (reported). Otherwise an earlier run's file is taken up; one that is not such a file is
    // reported and replaced at the first change.
    SideCounters(std::string path, int record_fd, bool fresh,
                 std::shared_ptr<StoreReporter> reporter);
    SideCounters(const SideCounters&) = delete;
    SideCounters& operator=(const SideCounters&) = delete;
    ~SideCounters();

    const std::string& Path() const { return path_; }
    // 0 for a counter never changed, and for an index past kCount.
    std::uint32_t Value(std::size_t index) const;
    // Whether any counter was ever changed (by this process or an earlier one).
    bool Any() const;

    void Raise(std::size_t index, std::uint32_t value);
    void Lower(std::size_t index, std::uint32_t value);
    void Count(std::size_t index);

    // Writes the changes since the last flush to the disk (msync, fsync; the directory too
    // once the file is new), and tries again to make a file that could not be made. False
    // on failure (reported once while it lasts).
    bool Flush();

private:
    enum class Way { up, down };
    void Mirror(std::size_t index, Way way);
    std::uint32_t* Cells();
    std::array<std::uint8_t, kFileSize> Image() const;
    bool Make();
    void TakeUp();
    int SyncDirectory() const;

    std::string path_;
    std::shared_ptr<StoreReporter> reporter_;
    int record_fd_; // the record file's, which outlives this object
    // What the counters hold; the file's cells follow it.
    alignas(std::uint32_t) std::array<std::uint32_t, kCount> memory_{};
    std::atomic<std::uint32_t*> cells_{nullptr};
    void* mapping_ = nullptr;
    mvr::UniqueFd fd_;
    std::atomic<bool> dirty_{false};
    std::atomic<bool> flush_failing_{false};
    std::atomic<bool> directory_synced_{true};
    // Making the file: one maker at a time, and not more often than once a second.
    std::mutex make_mutex_;
    std::chrono::steady_clock::time_point next_try_{};
    bool make_failing_ = false;
};

} // namespace quillion
