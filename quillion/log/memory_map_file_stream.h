#pragma once
// The stream of the memory-mapped logger: the trace log file mapped whole, written as
// a ring. Threads of one process take the spin flag, processes sharing the file take
// the file's lock after it (the lock word in the header, holding the holder's process
// id; a waiter takes it over only from a holder that has ended: see ring_lock.h). The
// log tool opens the same file as a reader (day rule off) and reads the header and the
// ring through the accessors.
#include "quillion/log/dropped_lines.h"
#include "quillion/log/ring_lock.h"
#include "quillion/log/trace_log_format.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillion {

class MemoryMapFileStream {
public:
    MemoryMapFileStream();
    ~MemoryMapFileStream();
    MemoryMapFileStream(const MemoryMapFileStream&) = delete;
    MemoryMapFileStream& operator=(const MemoryMapFileStream&) = delete;

    // Opens (a writer creates a missing file) and maps the whole file. A writer reserves
    // the file's blocks on disk first, so that no write into the mapping can meet a full
    // disk; with the day rule (writers) the lock word and counter are cleared, an
    // all-zero header (a new file cut short by a machine crash) is set up afresh and
    // the save points move along on a new day; without it (readers) nothing is written
    // to the file. Throws boost::interprocess::interprocess_exception for a file that
    // cannot be created, reserved or mapped or is not a trace log of the expected size
    // and layout, and boost::filesystem::filesystem_error when the path's status cannot
    // be read.
    void open(const std::string& path, bool dayRule);

    // Appends `text` (NUL-terminated; at most `count` units, INT_MAX = up to the NUL),
    // one byte per unit. Dropped when the stream is not open or already closed, and when
    // another process that is alive but stalled holds the file's lock past a bound
    // (after that, lines wait only briefly until the lock has been had again). Lines
    // dropped for a stalled holder are counted, and the next line written is preceded by
    // one that says how many were dropped and when.
    void write(const char16_t* text, int count);

    // Ends writing for good and asks for the view to be written back.
    void close();

    // For readers. The values are read atomically; the ring changes while writers run.
    tracelog::SavePoint savePoint(std::size_t index) const;
    std::uint32_t writeCounter() const;
    // Takes one from the write counter when it is above 0 (a reader waiting for text).
    bool tryTakeWriteCount();
    std::span<const std::uint8_t> ring() const;
    std::uint64_t fileSize() const { return fileSize_; }

private:
    struct Mapping;

    void createFile(const std::string& path) const;
    void reserve(const std::string& path) const;
    void checkLayout(const std::string& path) const;
    bool zeroHeader() const;
    void initialiseZeroHeader();
    void applyDayRule();
    bool lockFile();
    // Copies `text` into the ring at the write position, under the file's lock.
    void append(std::u16string_view text);
    tracelog::FileHeader& header() const;

    std::unique_ptr<Mapping> mapping_;
    std::unique_ptr<RingLock> lock_;
    // Set (under the spin flag) when a write gave up on a stalled holder.
    bool holderStalled_ = false;
    // The lines given up on since the last one written (under the spin flag).
    DroppedLines dropped_;
    std::uint8_t* ring_ = nullptr;
    std::uint64_t fileSize_ = 0;
    std::uint64_t ringSize_ = 0;
    bool writable_ = false;
    // Set until open succeeds and again by close: writes are dropped.
    std::atomic<bool> stop_{true};
    std::atomic_flag spin_;
};

namespace testing {
// The size of trace log files created and expected from now on in this process
// (tests use a small ring; the layout is unchanged). 0 restores 1 GiB.
void SetTraceLogFileSize(std::uint64_t bytes);
} // namespace testing

} // namespace quillion
