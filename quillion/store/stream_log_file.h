#pragma once
// The byte level of reading a record file through plain reads at absolute positions, for a
// file of another day that is not mapped. The file is opened read-only and never created:
// a missing file reads as empty. All reads are serialised by one mutex, as the read buffer
// is shared. While open it holds the readers' shared lock (see maintenance_lock.h).
// A walk waits (bounded) for a record that a live writer is still writing, crosses the
// holes that a writer killed while appending left between records and damage that whole
// records follow (reported once each), and reports once where it ends at damage after
// which a lone frame lies.
#include "quillion/store/record_frame.h"
#include "quillion/store/store_reporter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quillion {

class StreamLogFile {
public:
    static constexpr std::uint32_t kInitialCapacity = 2048;

    explicit StreamLogFile(std::string path, std::shared_ptr<StoreReporter> reporter = {});
    StreamLogFile(const StreamLogFile&) = delete;
    StreamLogFile& operator=(const StreamLogFile&) = delete;
    ~StreamLogFile();

    const std::string& Path() const { return path_; }
    bool IsOpen() const { return fd_ >= 0; }

    // The offset of the valid record after the one at `offset` (across holes); kNoRecord
    // when there is none.
    std::uint32_t NextRecord(std::uint32_t offset);
    // The first record: 0 when a valid record lies there, else kNoRecord.
    std::uint32_t FirstRecord();

    // Reads the valid record at `offset` into the buffer and hands its payload to `use`
    // (under the mutex); returns the record's size L + 6, or 0 when none is valid there.
    template <class Use> std::uint32_t ReadRecord(std::uint32_t offset, Use&& use) {
        std::lock_guard lock(mutex_);
        const auto payload = LoadLocked(offset);
        if (!payload) {
            return 0;
        }
        use(*payload);
        return static_cast<std::uint32_t>(payload->size()) + kFrameOverhead;
    }

    std::uint32_t BufferCapacity() const;

private:
    std::uint32_t ValidLengthLocked(std::uint64_t offset);
    std::uint32_t CrossLocked(std::uint64_t offset);
    bool AwaitRecordLocked(std::uint64_t offset);
    std::optional<std::span<const std::uint8_t>> LoadLocked(std::uint64_t offset);
    bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);

    std::string path_;
    std::shared_ptr<StoreReporter> reporter_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> scratch_; // for the scans that cross holes
    std::set<std::uint64_t> reported_;  // offsets already reported
};

} // namespace quillion
