#pragma once
// The byte level of a mapped record file: opening, sizing, locking and mapping the file,
// finding the end of its records, claiming space for a record and publishing it, and
// checking frames for readers. The record-typed store (file_mapping_store.h) sits on it.
//
// One object exists per file and process for writers: a second writer of the same file in
// the same process (a restart that reopens today's log while the old store still lives)
// shares the mapping and the write offset, so the two never write over each other.
// A writer holds an exclusive advisory lock (flock) on the file while it is open; another
// process that wants to write it, or to truncate it, fails to take that lock. A reader holds
// a shared lock of another kind (see maintenance_lock.h), which keeps maintenance out but
// never a writer.
//
// Durability. A record is in the kernel's page cache once Put returns, so a crash of the
// process loses nothing. A writer killed between claiming its space and publishing its
// record leaves a hole (see record_scan.h); the next writer's open fills each hole that
// records follow with a filler record (the one given at open), so every later record keeps
// its offset and no offset is handed out twice. A crash of the machine (power, kernel) can
// lose what was appended after the last Flush and that the kernel had not yet written back
// on its own (dirty pages are written within about 30 s by default), and can leave a record
// torn or pages of the file zeroed among pages written back. Damaged bytes that whole
// records follow are saved to "<file>.damage-<offset>" and filled like a hole, so those
// records keep their ids and no id is handed out twice. What follows the last valid record
// at open (a torn record, foreign bytes) is saved to "<file>.tail-<offset>" (".1", ".2" ...
// added when an earlier save of other bytes at that offset exists; reported) and cleared
// before appending resumes; the bytes of a filled hole, when not all zero, are saved likewise
// to "<file>.hole-<offset>". A copy takes the log's mode and, where it can, its owner; bytes
// already saved under the name are not saved again. Bytes that cannot be saved (a full disk)
// are left as they are: a stretch is then skipped by every walk instead of filled, and the
// next open tries again. A writer's thread flushes (msync, fsync) once a second while
// records are appended, and closing flushes: a machine crash loses at most what was
// appended in about the last two seconds. Owners flush at points of their own (a clean
// stop) with Flush.
//
// A file opened with a growth limit above its size is grown when a record passes its end, in
// steps of the size it was opened with and with the space reserved as at open, up to the
// limit. Each step is mapped as it is taken (mapped_pieces.h): the file takes address space
// for what it holds, never for its limit, and records never move.
// A full file (the limit reached, or a disk that cannot give the next step) refuses every
// record until it is opened anew; what its writers must remember of the records refused goes
// to counters beside it, "<file>.unstored" (side_counters.h), which the flushes write out with
// the file and which go with a file made anew.
#include "platform/eventlog/report_throttle.h"
#include "quillion/store/mapped_pieces.h"
#include "quillion/store/record_frame.h"
#include "quillion/store/record_scan.h"
#include "quillion/store/side_counters.h"
#include "quillion/store/store_reporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillion {

class MappedLogFile {
public:
    // Opens the file for appending: a missing file is created at `size` bytes; a smaller
    // one is grown to `size`; a larger one is used at its own size. The space is reserved
    // on disk (posix_fallocate), so a full disk fails here and never inside an append.
    // Throws std::runtime_error "Cannot open file." or "Cannot set the size of file."
    // (the cause goes to the reporter first).
    // `filler` is the payload of the record that fills a hole (zero-padded to its length).
    // `limit` above the file's size lets it grow to that many bytes (see the top).
    static std::shared_ptr<MappedLogFile> OpenForWriting(const std::string& path,
                                                         std::uint32_t size,
                                                         std::shared_ptr<StoreReporter> reporter,
                                                         std::span<const std::uint8_t> filler,
                                                         std::uint32_t limit = 0);
    // Opens an existing file read-only, never creating it; the readable records are those
    // below the end found now (records that a live writer is still writing are waited for,
    // within a bound; holes and damage that records follow are crossed and reported). Holds the
    // readers' shared lock while open, waiting a bounded time for a maintenance tool to finish.
    // Throws std::runtime_error "Cannot open file.".
    static std::shared_ptr<MappedLogFile> OpenForReading(const std::string& path,
                                                         std::shared_ptr<StoreReporter> reporter);

    MappedLogFile(const MappedLogFile&) = delete;
    MappedLogFile& operator=(const MappedLogFile&) = delete;
    ~MappedLogFile(); // flushes a writable file, unmaps, closes (which drops the lock)

    const std::string& Path() const { return path_; }
    // The file's size now: it grows up to its limit (see the top).
    std::uint32_t Size() const { return size_.load(std::memory_order_acquire); }
    bool Writable() const { return writable_; }
    StoreReporter& Reporter() const { return *reporter_; }

    // Where the next record goes. It lies past Size() once a record has been refused for
    // want of space: the file then stays full until it is opened anew.
    std::uint64_t WriteOffset() const { return write_offset_.load(std::memory_order_acquire); }
    // How many appends have been refused since the file was opened in this process.
    std::uint64_t Refusals() const { return refusals_.load(std::memory_order_relaxed); }

    // Claims `bytes` bytes with one compare-and-swap, growing the file when they pass its end;
    // returns their offset, or kNoRecord when they do not fit (reported).
    std::uint32_t Claim(std::uint64_t bytes);
    // The payload area of a claimed record.
    std::span<std::uint8_t> PayloadArea(std::uint32_t offset, std::uint32_t length) {
        return pieces_->From(offset).subspan(kPayloadOffset, length);
    }
    // Stores the length word of a claimed record; the first write after the claim.
    void BeginRecord(std::uint32_t offset, std::uint32_t length) {
        frame::StoreLength(pieces_->From(offset).data(), length);
    }
    // Writes the closing mark and then, last, the opening mark, which publishes the record.
    void Publish(std::uint32_t offset, std::uint32_t length);

    // The payload length of a valid record at `offset`, or kNoRecord. Valid: a non-zero
    // published length, the whole frame below min(write offset, size), '(' and ')' where
    // the length puts them.
    std::uint32_t ValidLength(std::uint32_t offset) const;
    std::span<const std::uint8_t> Payload(std::uint32_t offset, std::uint32_t length) const {
        return pieces_->From(offset).subspan(kPayloadOffset, length);
    }
    // The record after the valid one at `offset` when it is valid too; else kNoRecord. In
    // a writable file the walk ends at a record still being written; a read-only file's
    // walk crosses the holes found at open, and reports once when it ends at damage that
    // valid records follow.
    std::uint32_t NextRecord(std::uint32_t offset) const;
    // The first record, or kNoRecord.
    std::uint32_t FirstRecord() const;
    // The holes filled (writer) or found (reader) when the file was opened.
    const std::vector<scan::Hole>& Holes() const { return holes_; }
    // The damaged stretches with records after them, filled (writer) or found (reader) when
    // the file was opened.
    const std::vector<scan::Hole>& Damage() const { return damage_; }
    // Writer: the holes and damaged stretches left as they were, their bytes not saved; the
    // walks skip them.
    const std::vector<scan::Hole>& LeftInPlace() const { return left_in_place_; }

    // Writer: the counters kept beside the file ("<file>.unstored"), for what the file could
    // not take (see side_counters.h); taken up from an earlier run of the same file, removed
    // when the file is made anew. Null for a reader.
    SideCounters* Side() const { return side_.get(); }

    // Writes the mapped pages to the file and the file to the disk (msync, fsync), and the
    // side counters' changes. The writer's own thread calls it periodically, the destructor
    // at the end. False on failure (reported).
    bool Flush();

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Only the two Open functions make one.
    MappedLogFile(Key, std::string path, int fd, std::uint32_t size, bool writable,
                  std::shared_ptr<StoreReporter> reporter);

private:
    void Map();
    std::uint64_t Limit() const;
    std::uint32_t ScanEnd();
    bool AwaitHoles() const;
    std::uint32_t CrossFrom(std::uint64_t offset) const;
    std::uint32_t EndOfWalk() const;
    std::uint32_t CrossLeftInPlace(std::uint64_t offset) const;
    bool FillStretch(const scan::Hole& stretch, std::uint64_t keep_from, const char* kind,
                     std::span<const std::uint8_t> filler);
    std::vector<scan::Hole> FillStretches(const std::vector<scan::Hole>& stretches,
                                          std::uint64_t keep_from, const char* kind,
                                          std::span<const std::uint8_t> filler);
    void FillHoles(std::span<const std::uint8_t> filler);
    void FillDamage(std::span<const std::uint8_t> filler);
    int SaveBytes(std::uint64_t begin, std::uint64_t end, const char* kind, std::string& saved);
    void ClearTail();
    void ReportFull(std::uint64_t bytes, std::uint64_t refusals);
    // A claim that passes the end of the file, made under the growth lock.
    std::uint32_t ClaimPastEnd(std::uint64_t bytes);
    // With the growth lock held: whether the file reaches `end`, grown to it when it may, the
    // growth mapped as the piece of the record claimed at `offset`.
    bool Reaches(std::uint64_t offset, std::uint64_t end);
    void FlushPeriodically(std::stop_token stop);
    // Flusher: makes the new pages up to `ahead` bytes past `end` writable ahead of the
    // appends.
    void ReadyAhead(std::uint64_t end, std::uint64_t ahead);

    std::string path_;
    int fd_;
    std::atomic<std::uint32_t> size_;
    std::uint32_t limit_; // what it may grow to; its size when it may not grow
    std::uint32_t step_;  // what it grows by: the size it was opened with
    bool writable_;
    std::mutex grow_mutex_;    // claims past the end, one at a time
    bool grow_failed_ = false; // guarded by grow_mutex_: full until opened anew
    std::shared_ptr<StoreReporter> reporter_;
    std::unique_ptr<MappedPieces> pieces_; // the mapping at open, then each growth
    std::uint8_t* base_ = nullptr;         // the mapping at open, of offset 0
    std::uint64_t device_ = 0;             // identity of a writer's file in this process
    std::uint64_t inode_ = 0;
    bool registered_ = false;                    // in the table of this process's writers
    std::atomic<std::uint64_t> write_offset_{0}; // 64 bits: a refused claim may pass 4 GiB
    std::atomic<std::uint64_t> refusals_{0};
    // The reports of a full file that reach the event log: a full log refuses every record
    // until it is opened anew, and a steady flow must not flood the log with them.
    mvr::eventlog::ReportThrottle full_reports_{3, std::chrono::minutes(1)};
    std::vector<scan::Hole> holes_;
    std::vector<scan::Hole> damage_;           // stretches of damage that records follow, in order
    std::vector<scan::Hole> left_in_place_;    // writer: not filled (not saved), in order
    std::uint32_t trailing_frame_ = kNoRecord; // read-only: a frame after the end found
    mutable std::atomic<bool> trailing_reported_{false};
    std::atomic<bool> flush_failing_{false};
    std::condition_variable_any flush_wake_; // only the stop wakes it early
    bool readying_ = true;                   // flusher only: the kernel readies pages
    std::uint64_t readied_to_ = 0;           // flusher only: the end of the pages readied
    std::unique_ptr<SideCounters> side_;     // writer only
    std::jthread flusher_;                   // writer: flushes periodically; ends first
};

} // namespace quillion
