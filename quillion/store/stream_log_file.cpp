#include "quillion/store/stream_log_file.h"

#include "quillion/store/maintenance_lock.h"
#include "quillion/store/record_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillion {

namespace {

constexpr auto kReaderLockWait = std::chrono::milliseconds(2000);
// How long a reader of a live file waits for a record being written (a writer takes
// microseconds), and how often it looks.
constexpr auto kRecordWait = std::chrono::milliseconds(2000);
constexpr auto kRecordPoll = std::chrono::milliseconds(1);

// The scans' view of the file: plain reads into a scratch buffer.
class ReadSource {
public:
    ReadSource(int fd, std::vector<std::uint8_t>& scratch) : fd_(fd), scratch_(scratch) {}
    std::span<const std::uint8_t> Bytes(std::uint64_t offset, std::size_t length) {
        scratch_.resize(length);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd_, scratch_.data() + done, length - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return {scratch_.data(), done};
    }

private:
    int fd_;
    std::vector<std::uint8_t>& scratch_;
};

} // namespace

StreamLogFile::StreamLogFile(std::string path, std::shared_ptr<StoreReporter> reporter)
    : path_(std::move(path)), reporter_(reporter ? std::move(reporter) : NullStoreReporter()),
      buffer_(kInitialCapacity) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        reporter_->Report(StoreSeverity::trace,
                          fmt::format("Data log {}: cannot open it for reading ({}); it reads "
                                      "as empty",
                                      path_, std::system_category().message(errno)));
        return;
    }
    if (!LockForReading(fd_, kReaderLockWait)) {
        reporter_->Report(StoreSeverity::warning,
                          fmt::format("Data log {}: a maintenance tool is changing it ({}); it "
                                      "reads as empty",
                                      path_, std::system_category().message(errno)));
        ::close(fd_);
        fd_ = -1;
    }
}

StreamLogFile::~StreamLogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint32_t StreamLogFile::BufferCapacity() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(buffer_.size());
}

bool StreamLogFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // an error or the end of the file
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The payload length of a whole, well-framed record at `offset`, or kNoRecord.
std::uint32_t StreamLogFile::ValidLengthLocked(std::uint64_t offset) {
    if (fd_ < 0 || offset >= kNoRecord) {
        return kNoRecord;
    }
    std::uint8_t head[kPayloadOffset];
    if (!ReadAt(offset, head)) {
        return kNoRecord;
    }
    const auto length = frame::Get<std::uint32_t>(head);
    if (length == 0 || head[4] != kOpenMark) {
        return kNoRecord;
    }
    std::uint8_t close = 0;
    if (!ReadAt(offset + kPayloadOffset + length, {&close, 1}) || close != kCloseMark) {
        return kNoRecord;
    }
    if (offset + length + kFrameOverhead > kNoRecord) {
        return kNoRecord; // offsets are 32-bit
    }
    return length;
}

std::uint32_t StreamLogFile::FirstRecord() {
    std::lock_guard lock(mutex_);
    return ValidLengthLocked(0) == kNoRecord ? CrossLocked(0) : 0;
}

std::uint32_t StreamLogFile::NextRecord(std::uint32_t offset) {
    if (offset == kNoRecord) {
        return kNoRecord;
    }
    std::lock_guard lock(mutex_);
    const std::uint32_t length = ValidLengthLocked(offset);
    if (length == kNoRecord) {
        return kNoRecord;
    }
    const std::uint64_t next = std::uint64_t{offset} + length + kFrameOverhead;
    return ValidLengthLocked(next) == kNoRecord ? CrossLocked(next)
                                                : static_cast<std::uint32_t>(next);
}

// A live file (its writer has it open) holds records being written: one that is not whole
// yet is waited for, within a bound, instead of being taken for a hole.
bool StreamLogFile::AwaitRecordLocked(std::uint64_t offset) {
    if (!HasLiveWriter(fd_)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    while (ValidLengthLocked(offset) == kNoRecord) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRecordPoll);
    }
    return true;
}

// No record lies at `offset`: one being written is waited for; the holes of records a
// writer never finished are crossed, and so is damage that records follow (both said once);
// damage that no record follows ends the walk, said once when a frame lies after it.
std::uint32_t StreamLogFile::CrossLocked(std::uint64_t offset) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        return kNoRecord;
    }
    const auto limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kNoRecord);
    ReadSource source(fd_, scratch_);
    if (scan::FirstNonZero(source, offset, limit) == limit) {
        return kNoRecord; // only zeros follow: the end of the records
    }
    if (AwaitRecordLocked(offset)) {
        return static_cast<std::uint32_t>(offset);
    }
    if (const auto next = scan::CrossHoles(source, offset, limit, nullptr)) {
        if (reported_.insert(offset).second) {
            reporter_->Report(StoreSeverity::warning,
                              fmt::format("Data log {}: an unfinished record (a hole) at offset "
                                          "{} is skipped; the records go on at offset {}",
                                          path_, offset, *next));
        }
        return static_cast<std::uint32_t>(*next);
    }
    if (const auto resumed = scan::SkipDamage(source, offset, limit)) {
        if (reported_.insert(offset).second) {
            reporter_->Report(StoreSeverity::warning,
                              fmt::format("Data log {}: {} damaged bytes at offset {} hold no "
                                          "readable record and are skipped; the records go on "
                                          "at offset {}",
                                          path_, *resumed - offset, offset, *resumed));
        }
        return static_cast<std::uint32_t>(*resumed);
    }
    if (const auto frame = scan::FindFrame(source, offset, limit);
        frame && reported_.insert(offset).second) {
        reporter_->Report(StoreSeverity::warning,
                          fmt::format("Data log {}: the records end at offset {}, but a record "
                                      "is found again at offset {}: the file is damaged there "
                                      "and what follows is not read",
                                      path_, offset, *frame));
    }
    return kNoRecord;
}

std::optional<std::span<const std::uint8_t>> StreamLogFile::LoadLocked(std::uint64_t offset) {
    // Both marks and the file's end are checked before the buffer grows: at an offset that
    // is not a record's start the length word can claim hundreds of megabytes.
    const std::uint32_t length = ValidLengthLocked(offset);
    if (length == kNoRecord) {
        return std::nullopt;
    }
    // The payload and both marks; the buffer grows to twice what is needed, in whole
    // 512-byte blocks.
    const std::uint64_t needed = std::uint64_t{length} + 2;
    if (needed > buffer_.size()) {
        buffer_.assign((2 * needed / 512 + 1) * 512, 0);
    }
    const std::span<std::uint8_t> framed(buffer_.data(), needed);
    if (!ReadAt(offset + 4, framed) || framed.front() != kOpenMark || framed.back() != kCloseMark) {
        return std::nullopt;
    }
    return framed.subspan(1, length);
}

} // namespace quillion
