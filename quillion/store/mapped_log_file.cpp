#include "quillion/store/mapped_log_file.h"

#include "platform/sync/unique_fd.h"
#include "quillion/store/file_writes.h"
#include "quillion/store/maintenance_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillion {

using files::CreateLike;
using files::ErrnoText;
using files::WriteAll;

namespace {

constexpr const char* kCannotOpen = "Cannot open file.";
constexpr const char* kCannotSize = "Cannot set the size of file.";
// The writer's side counters: "<file>.unstored" (what a full file refused, see
// unstored_numbers.h).
constexpr const char* kSideSuffix = ".unstored";
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFu; // offsets are 32-bit
// The least a file that may grow grows by, so that a small one does not grow record by record.
constexpr std::uint32_t kLeastStep = 1u << 20;
// Reports of a full file: the first refusal, then every this many; a few a minute reach
// the event log, the others only the trace.
constexpr std::uint64_t kFullReportInterval = 1000;
// How long an opener waits for a store of the same file in this process that is being
// closed (flushing) to let go of the writer's lock.
constexpr auto kClosingWait = std::chrono::seconds(30);
// How long it waits for another process's lock. A writer killed a moment ago holds it
// until the kernel has torn down its mapping, some time after it has been reaped; a
// restart right after the kill must not fail for that.
constexpr auto kOtherWriterWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// How long a reader waits for a maintenance tool to finish with the file.
constexpr auto kReaderLockWait = std::chrono::seconds(2);
// How often a writer's appends are written to the disk: what a machine crash can lose.
constexpr auto kFlushInterval = std::chrono::milliseconds(1000);
// How far past the end of the records the flusher readies pages for the next appends: what
// the last round appended (the next is likely to append as much), at most the bound; before
// the first round, the first stretch.
constexpr std::uint64_t kFirstReadied = std::uint64_t{64} << 10;
constexpr std::uint64_t kMostReadied = std::uint64_t{16} << 20;
// How long a reader of a live file waits for records being written (a writer takes
// microseconds), and how often it looks.
constexpr auto kRecordWait = std::chrono::milliseconds(2000);
constexpr auto kRecordPoll = std::chrono::milliseconds(1);
// Saves of unreadable bytes at one offset, before the bytes are left in place instead.
constexpr int kMaxTailCopies = 99;

using Fd = mvr::UniqueFd;

[[noreturn]] void Fail(StoreReporter& reporter, const char* what, const std::string& detail) {
    reporter.Report(StoreSeverity::error, detail);
    throw std::runtime_error(what);
}

// Writers of this process, by file identity, so that two stores of one file share it.
struct FileKey {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileKey&) const = default;
};

std::mutex& WritersMutex() {
    static std::mutex mutex;
    return mutex;
}
std::map<FileKey, std::weak_ptr<MappedLogFile>>& Writers() {
    static std::map<FileKey, std::weak_ptr<MappedLogFile>> writers;
    return writers;
}

int Protection(bool writable) {
    return writable ? PROT_READ | PROT_WRITE : PROT_READ;
}

bool LockExclusive(int fd, std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

} // namespace

MappedLogFile::MappedLogFile(Key, std::string path, int fd, std::uint32_t size, bool writable,
                             std::shared_ptr<StoreReporter> reporter)
    : path_(std::move(path)), fd_(fd), size_(size), limit_(size), step_(size), writable_(writable),
      reporter_(reporter ? std::move(reporter) : NullStoreReporter()) {}

MappedLogFile::~MappedLogFile() {
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
    if (base_ != nullptr && writable_) {
        Flush();
    }
    pieces_.reset();
    ::close(fd_);
    if (registered_) {
        // Forget this file unless a new store of it has taken its place meanwhile.
        std::lock_guard lock(WritersMutex());
        const FileKey key{device_, inode_};
        if (auto it = Writers().find(key); it != Writers().end() && it->second.expired()) {
            Writers().erase(it);
        }
    }
}

std::shared_ptr<MappedLogFile>
MappedLogFile::OpenForWriting(const std::string& path, std::uint32_t size,
                              std::shared_ptr<StoreReporter> reporter,
                              std::span<const std::uint8_t> filler, std::uint32_t limit) {
    if (!reporter) {
        reporter = NullStoreReporter();
    }
    std::lock_guard lock(WritersMutex());

    int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool created = raw >= 0;
    if (!created && errno == EEXIST) {
        raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    Fd fd(raw);
    if (fd.get() < 0) {
        Fail(*reporter, kCannotOpen,
             fmt::format("Data log {}: cannot open it for writing: {}", path, ErrnoText(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(*reporter, kCannotOpen, fmt::format("Data log {}: not a regular file", path));
    }
    const FileKey key{st.st_dev, st.st_ino};
    bool closing_here = false;
    if (auto it = Writers().find(key); it != Writers().end()) {
        closing_here = true;
        if (auto open = it->second.lock()) {
            if (size > open->Size()) {
                reporter->Report(StoreSeverity::trace,
                                 fmt::format("Data log {}: already open in this process at {} "
                                             "bytes; that size is kept",
                                             path, open->Size()));
            }
            return open;
        }
    }
    if (!LockExclusive(fd.get(), closing_here ? kClosingWait : kOtherWriterWait)) {
        // Even a file created here is left alone: another opener took it between the
        // create and the lock, and it is now theirs.
        Fail(
            *reporter, kCannotOpen,
            fmt::format("Data log {}: it is locked by another writer or a maintenance tool", path));
    }

    const std::uint64_t length = created ? 0 : static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t final_size = length < size ? size : std::min(length, kMaxSize);
    if (final_size == 0) {
        if (created) {
            ::unlink(path.c_str());
        }
        Fail(*reporter, kCannotSize, fmt::format("Data log {}: a size of 0 bytes", path));
    }
    // Reserve every block now (a no-op for blocks already there): appends write into the
    // mapping, where a disk that has run full could only answer with SIGBUS.
    if (const int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(final_size)); rc != 0) {
        if (created) {
            ::unlink(path.c_str());
        }
        Fail(*reporter, kCannotSize,
             fmt::format("Data log {}: cannot reserve {} bytes: {}", path, final_size,
                         ErrnoText(rc)));
    }

    auto file = std::make_shared<MappedLogFile>(
        Key{}, path, fd.get(), static_cast<std::uint32_t>(final_size), true, std::move(reporter));
    fd.release();
    file->limit_ = std::max(file->Size(), limit);
    file->step_ = std::max<std::uint32_t>(size, kLeastStep);
    file->device_ = st.st_dev;
    file->inode_ = st.st_ino;
    file->Map();
    if (!created) {
        file->write_offset_.store(file->ScanEnd(), std::memory_order_release);
        file->FillHoles(filler);
        file->FillDamage(filler);
        file->ClearTail();
    }
    file->side_ =
        std::make_unique<SideCounters>(path + kSideSuffix, file->fd_, created, file->reporter_);
    Writers()[key] = file;
    file->registered_ = true;
    if (file->base_ != nullptr) {
        file->flusher_ = std::jthread(
            [raw = file.get()](std::stop_token stop) { raw->FlushPeriodically(std::move(stop)); });
    }
    return file;
}

std::shared_ptr<MappedLogFile>
MappedLogFile::OpenForReading(const std::string& path, std::shared_ptr<StoreReporter> reporter) {
    if (!reporter) {
        reporter = NullStoreReporter();
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        Fail(*reporter, kCannotOpen,
             fmt::format("Data log {}: cannot open it for reading: {}", path, ErrnoText(errno)));
    }
    // Taken before the size is read: a tool cutting the file back is done by then.
    if (!LockForReading(fd.get(), kReaderLockWait)) {
        Fail(*reporter, kCannotOpen,
             fmt::format("Data log {}: a maintenance tool is changing it", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(*reporter, kCannotOpen, fmt::format("Data log {}: not a regular file", path));
    }
    const auto size =
        static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(st.st_size), kMaxSize));
    auto file =
        std::make_shared<MappedLogFile>(Key{}, path, fd.get(), size, false, std::move(reporter));
    fd.release();
    file->Map();
    file->write_offset_.store(file->ScanEnd(), std::memory_order_release);
    if (!file->holes_.empty() && file->AwaitHoles()) {
        file->holes_.clear();
        file->damage_.clear();
        file->write_offset_.store(file->ScanEnd(), std::memory_order_release);
    }
    if (!file->holes_.empty()) {
        file->reporter_->Report(
            StoreSeverity::warning,
            fmt::format("Data log {}: {} unfinished records (holes) are skipped, the first at "
                        "offset {}",
                        path, file->holes_.size(), file->holes_.front().offset));
    }
    if (!file->damage_.empty()) {
        const auto& first = file->damage_.front();
        file->reporter_->Report(
            StoreSeverity::warning,
            fmt::format("Data log {}: {} damaged stretches hold no readable record and are "
                        "skipped, the first of {} bytes at offset {}; the records go on at "
                        "offset {}",
                        path, file->damage_.size(), first.end - first.offset, first.offset,
                        first.end));
    }
    if (file->base_ != nullptr) {
        scan::MemorySource source({file->base_, file->Size()});
        if (const auto frame = scan::FindFrame(source, file->WriteOffset(), file->Size())) {
            file->trailing_frame_ = static_cast<std::uint32_t>(*frame);
        }
    }
    return file;
}

// The file as it is now; a file that may grow has room for a piece for each step it may take.
void MappedLogFile::Map() {
    if (Size() == 0) {
        return; // an empty file holds no record and needs no mapping
    }
    const std::uint64_t steps = (std::uint64_t{limit_} - Size() + step_ - 1) / step_;
    pieces_ = std::make_unique<MappedPieces>(1 + steps);
    if (!pieces_->Map(fd_, Protection(writable_), 0, Size())) {
        Fail(*reporter_, kCannotOpen,
             fmt::format("Data log {}: cannot map {} bytes: {}", path_, Size(), ErrnoText(errno)));
    }
    base_ = pieces_->From(0).data();
}

std::uint64_t MappedLogFile::Limit() const {
    return std::min<std::uint64_t>(WriteOffset(), Size());
}

namespace {

// The payload length of a valid record at the start of `room`, which is what may be read.
std::uint32_t ValidLengthWithin(std::span<const std::uint8_t> room) {
    if (room.size() < kFrameOverhead) {
        return kNoRecord;
    }
    if (frame::LoadMark(room.data() + 4) != kOpenMark) {
        return kNoRecord; // not yet published, or not a record
    }
    const auto length = frame::Get<std::uint32_t>(room.data());
    if (length == 0 || std::uint64_t{length} + kFrameOverhead > room.size()) {
        return kNoRecord;
    }
    if (room[kPayloadOffset + length] != kCloseMark) {
        return kNoRecord;
    }
    return length;
}

} // namespace

// Read-only, at open: in a file whose writer has it open, the holes are records being
// written. True when they were all published within the bound (the scan is to be made
// again); false when the file has no writer or one of them was not.
bool MappedLogFile::AwaitHoles() const {
    if (!HasLiveWriter(fd_)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
    for (const auto& hole : holes_) {
        while (ValidLengthWithin({base_ + hole.offset, Size() - hole.offset}) == kNoRecord) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(kRecordPoll);
        }
    }
    return true;
}

std::uint32_t MappedLogFile::ScanEnd() {
    if (base_ == nullptr) {
        return 0;
    }
    scan::MemorySource source({base_, Size()});
    return static_cast<std::uint32_t>(scan::ScanRecords(source, Size(), holes_, &damage_));
}

namespace {

// The stretches of `all` that are not in `some` (both in order).
std::vector<scan::Hole> Without(const std::vector<scan::Hole>& all,
                                const std::vector<scan::Hole>& some) {
    std::vector<scan::Hole> rest;
    std::set_difference(
        all.begin(), all.end(), some.begin(), some.end(), std::back_inserter(rest),
        [](const scan::Hole& a, const scan::Hole& b) { return a.offset < b.offset; });
    return rest;
}

// "a, b, c" of the first offsets, short enough for one report.
std::string OffsetList(const std::vector<scan::Hole>& stretches) {
    std::string offsets;
    for (const auto& stretch : stretches) {
        if (offsets.size() >= 200) {
            break;
        }
        offsets += fmt::format("{}{}", offsets.empty() ? "" : ", ", stretch.offset);
    }
    return offsets;
}

} // namespace

// Makes [offset, end) one record that every reader takes as a filler, in the order of an
// append, so that a crash in here leaves a hole again. Bytes there that are not all zero
// (from `keep_from` into the stretch on) are saved beside the log first, as
// "<file>.<kind>-<offset>", for a post-mortem; when they cannot be saved the stretch is left
// as it is (false), for the next open to try again.
bool MappedLogFile::FillStretch(const scan::Hole& stretch, std::uint64_t keep_from,
                                const char* kind, std::span<const std::uint8_t> filler) {
    const auto length = static_cast<std::uint32_t>(stretch.end - stretch.offset - kFrameOverhead);
    std::uint8_t* at = base_ + stretch.offset;
    if (std::any_of(at + keep_from, base_ + stretch.end, [](std::uint8_t b) { return b != 0; })) {
        std::string saved;
        if (const int error = SaveBytes(stretch.offset, stretch.end, kind, saved); error != 0) {
            reporter_->Report(StoreSeverity::error,
                              fmt::format("Data log {}: cannot save the {} bytes at offset {} "
                                          "to {}: {}; they are left as they are",
                                          path_, stretch.end - stretch.offset, stretch.offset,
                                          saved, ErrnoText(error)));
            return false;
        }
    }
    frame::StoreLength(at, length);
    std::memset(at + kPayloadOffset, 0, length);
    std::memcpy(at + kPayloadOffset, filler.data(), std::min<std::size_t>(filler.size(), length));
    Publish(static_cast<std::uint32_t>(stretch.offset), length);
    return true;
}

// Fills each stretch; those left in place are kept for the walks to skip, and returned.
std::vector<scan::Hole> MappedLogFile::FillStretches(const std::vector<scan::Hole>& stretches,
                                                     std::uint64_t keep_from, const char* kind,
                                                     std::span<const std::uint8_t> filler) {
    std::vector<scan::Hole> left;
    for (const auto& stretch : stretches) {
        if (!FillStretch(stretch, keep_from, kind, filler)) {
            left.push_back(stretch);
        }
    }
    const auto middle = left_in_place_.insert(left_in_place_.end(), left.begin(), left.end());
    std::inplace_merge(
        left_in_place_.begin(), middle, left_in_place_.end(),
        [](const scan::Hole& a, const scan::Hole& b) { return a.offset < b.offset; });
    return left;
}

// A writer that died inside an append left these holes; records follow each of them.
// Filling them with a record that every reader takes as a filler keeps the later records
// where they are and makes every walk pass over the hole.
void MappedLogFile::FillHoles(std::span<const std::uint8_t> filler) {
    if (holes_.empty()) {
        return;
    }
    // Only an unpublished record lies there (its length word aside).
    const auto left = FillStretches(holes_, 4, "hole", filler);
    const auto filled = Without(holes_, left);
    if (!filled.empty()) {
        reporter_->Report(StoreSeverity::warning,
                          fmt::format("Data log {}: {} records were left unfinished by a writer "
                                      "that ended while appending (offsets {}); each is filled "
                                      "with an empty record, and the records after them keep "
                                      "their ids",
                                      path_, filled.size(), OffsetList(filled)));
    }
    if (!left.empty()) {
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: {} records were left unfinished by a writer "
                                      "that ended while appending (offsets {}); their bytes "
                                      "could not be saved beside the log, so they are left as "
                                      "they are and skipped, and the records after them keep "
                                      "their ids",
                                      path_, left.size(), OffsetList(left)));
    }
}

// Bytes that hold no readable record while whole records follow them: what a machine crash
// leaves when pages of the file were written back out of order (a page of zeros among
// written ones). The records after them keep their ids and stay readable; the damaged
// bytes are saved and then filled like a hole, so that every walk passes over them and no
// new record is given the id of one that was there. Bytes that cannot be saved stay as they
// are, and every walk skips them.
void MappedLogFile::FillDamage(std::span<const std::uint8_t> filler) {
    if (damage_.empty()) {
        return;
    }
    const auto left = FillStretches(damage_, 0, "damage", filler);
    const auto filled = Without(damage_, left);
    const auto bytes = [](const std::vector<scan::Hole>& stretches) {
        std::uint64_t sum = 0;
        for (const auto& stretch : stretches) {
            sum += stretch.end - stretch.offset;
        }
        return sum;
    };
    if (!filled.empty()) {
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: {} damaged stretches ({} bytes, at offsets "
                                      "{}) held no readable record while records follow them; "
                                      "their bytes are saved beside the log as "
                                      "\"{}.damage-<offset>\" and each is filled with an empty "
                                      "record, and the records after them keep their ids",
                                      path_, filled.size(), bytes(filled), OffsetList(filled),
                                      path_));
    }
    if (!left.empty()) {
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: {} damaged stretches ({} bytes, at offsets "
                                      "{}) hold no readable record while records follow them; "
                                      "their bytes could not be saved beside the log, so they "
                                      "are left as they are and skipped, and the records after "
                                      "them keep their ids",
                                      path_, left.size(), bytes(left), OffsetList(left)));
    }
}

namespace {

// Whether the file at `path` holds exactly `bytes`.
bool HoldsBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::pread(in.get(), chunk.data(), std::min(chunk.size(), bytes.size() - at),
                                  static_cast<off_t>(at));
        if (n <= 0 || std::memcmp(chunk.data(), bytes.data() + at, std::size_t(n)) != 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Copies [begin, end) to "<file>.<kind>-<begin>", with the log's mode and, where it can, its
// owner (the copy holds the log's messages). An earlier copy of other bytes under that name
// is never replaced (".1", ".2" ... are tried); an earlier copy of the same bytes (the same
// damage found again, its fill undone by a crash) is the save. 0, or the error that kept the
// bytes from being saved; a partial copy is removed.
int MappedLogFile::SaveBytes(std::uint64_t begin, std::uint64_t end, const char* kind,
                             std::string& saved) {
    const std::span<const std::uint8_t> bytes(base_ + begin, end - begin);
    for (int n = 0; n <= kMaxTailCopies; ++n) {
        saved = n == 0 ? fmt::format("{}.{}-{}", path_, kind, begin)
                       : fmt::format("{}.{}-{}.{}", path_, kind, begin, n);
        Fd out;
        int error = CreateLike(saved, O_WRONLY | O_EXCL, fd_, out);
        if (!out && error == EEXIST) {
            if (HoldsBytes(saved, bytes)) {
                return 0;
            }
            continue;
        }
        if (error == 0) {
            error = WriteAll(out.get(), bytes);
        }
        if (error == 0 && ::fsync(out.get()) != 0) {
            error = errno;
        }
        if (error != 0 && out) {
            ::unlink(saved.c_str());
        }
        return error;
    }
    return EEXIST;
}

// Bytes after the last valid record (a record torn by a crash, records written after it,
// foreign bytes) would be overwritten bit by bit by new records, and a reader racing
// a writer could take a stale frame there for a new record. They are saved beside the
// log and cleared, so that the file again holds only zeros after its records.
void MappedLogFile::ClearTail() {
    static constexpr std::array<std::uint8_t, 4096> kZeros{};
    const std::uint64_t begin = WriteOffset();
    std::uint64_t end = Size();
    while (end > begin) {
        const std::uint64_t chunk = std::min<std::uint64_t>(kZeros.size(), end - begin);
        if (std::memcmp(base_ + end - chunk, kZeros.data(), chunk) != 0) {
            break;
        }
        end -= chunk;
    }
    while (end > begin && base_[end - 1] == 0) {
        --end;
    }
    if (end == begin) {
        return;
    }
    // Never over an earlier save: a second crash can tear a record at the same offset,
    // and the first save may hold the only copy of messages.
    std::string saved;
    if (const int error = SaveBytes(begin, end, "tail", saved); error != 0) {
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: {} unreadable bytes follow the last valid "
                                      "record at offset {}; they could not be saved to {} ({}) "
                                      "and stay in place",
                                      path_, end - begin, begin, saved, ErrnoText(error)));
        return;
    }
    std::memset(base_ + begin, 0, end - begin);
    reporter_->Report(StoreSeverity::warning,
                      fmt::format("Data log {}: {} unreadable bytes followed the last valid "
                                  "record at offset {}; saved to {} and cleared",
                                  path_, end - begin, begin, saved));
}

// A claim that fits in the file as it stands takes one compare-and-swap and no lock.
std::uint32_t MappedLogFile::Claim(std::uint64_t bytes) {
    std::uint64_t offset = write_offset_.load(std::memory_order_relaxed);
    while (writable_ && offset + bytes <= Size()) {
        if (write_offset_.compare_exchange_weak(offset, offset + bytes,
                                                std::memory_order_relaxed)) {
            return static_cast<std::uint32_t>(offset);
        }
    }
    return ClaimPastEnd(bytes);
}

// Claims past the end are made one at a time, each with the growth it needs, so that the claim
// that passes the end is the one that grows the file and maps the growth from its own record:
// no record lies across two pieces. A claim that fits meanwhile cannot pass the end. Once
// growing failed, a later step cannot be taken either, or the failed claim would leave a hole
// among records.
std::uint32_t MappedLogFile::ClaimPastEnd(std::uint64_t bytes) {
    if (writable_) {
        std::unique_lock lock(grow_mutex_);
        std::uint64_t offset = write_offset_.load(std::memory_order_relaxed);
        if (offset <= limit_) {
            while (!write_offset_.compare_exchange_strong(offset, offset + bytes,
                                                          std::memory_order_relaxed)) {
                // Another writer moved first: never claim what does not fit.
                if (offset + bytes > limit_) {
                    lock.unlock();
                    ReportFull(bytes, refusals_.fetch_add(1, std::memory_order_relaxed) + 1);
                    return kNoRecord;
                }
            }
            if (offset + bytes <= limit_ && Reaches(offset, offset + bytes)) {
                return static_cast<std::uint32_t>(offset);
            }
            // The claim passed the end: the offset now lies past the size and the file stays
            // full until it is opened anew.
        }
    }
    ReportFull(bytes, refusals_.fetch_add(1, std::memory_order_relaxed) + 1);
    return kNoRecord;
}

bool MappedLogFile::Reaches(std::uint64_t offset, std::uint64_t end) {
    const std::uint64_t size = Size();
    if (end <= size) {
        return true;
    }
    if (grow_failed_) {
        return false;
    }
    const std::uint64_t grown = std::min<std::uint64_t>(limit_, std::max(end, size + step_));
    if (const int rc =
            ::posix_fallocate(fd_, static_cast<off_t>(size), static_cast<off_t>(grown - size));
        rc != 0) {
        grow_failed_ = true;
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: cannot grow it from {} to {} bytes: {}; it "
                                      "takes no more records until it is opened anew",
                                      path_, size, grown, ErrnoText(rc)));
        return false;
    }
    // Published before the size: a reader that sees a record within the size finds its piece.
    if (!pieces_->Map(fd_, Protection(writable_), offset, grown)) {
        grow_failed_ = true;
        reporter_->Report(StoreSeverity::error,
                          fmt::format("Data log {}: cannot map its growth from {} to {} bytes: "
                                      "{}; it takes no more records until it is opened anew",
                                      path_, size, grown, ErrnoText(errno)));
        return false;
    }
    size_.store(static_cast<std::uint32_t>(grown), std::memory_order_release);
    reporter_->Report(StoreSeverity::trace,
                      fmt::format("Data log {}: grown from {} to {} bytes", path_, size, grown));
    return true;
}

void MappedLogFile::ReportFull(std::uint64_t bytes, std::uint64_t refusals) {
    if (refusals != 1 && refusals % kFullReportInterval != 0) {
        return;
    }
    // The text counts every refusal, so one that reaches the event log says what the ones
    // held back said.
    const StoreSeverity severity =
        full_reports_.Admit() ? StoreSeverity::error : StoreSeverity::trace;
    if (!writable_) {
        reporter_->Report(severity, fmt::format("Data log {}: opened read-only; a record of {} "
                                                "bytes was not stored ({} refused)",
                                                path_, bytes, refusals));
        return;
    }
    reporter_->Report(severity, fmt::format("Data log {} is full ({} bytes): a record of {} bytes "
                                            "was not stored ({} refused since it was opened)",
                                            path_, Size(), bytes, refusals));
}

void MappedLogFile::Publish(std::uint32_t offset, std::uint32_t length) {
    std::uint8_t* at = pieces_->From(offset).data();
    at[kPayloadOffset + length] = kCloseMark;
    frame::PublishMark(at + 4);
}

// A record wholly below the size a reader sees lies in a piece it sees: the piece of a later
// growth begins with a record that passes every earlier size.
std::uint32_t MappedLogFile::ValidLength(std::uint32_t offset) const {
    const std::uint64_t limit = Limit();
    if (pieces_ == nullptr || offset >= limit) {
        return kNoRecord;
    }
    const std::span<const std::uint8_t> room = pieces_->From(offset);
    return ValidLengthWithin(room.first(std::min<std::uint64_t>(room.size(), limit - offset)));
}

std::uint32_t MappedLogFile::NextRecord(std::uint32_t offset) const {
    if (offset == kNoRecord || offset >= WriteOffset()) {
        return kNoRecord;
    }
    const std::uint32_t length = ValidLength(offset);
    if (length == kNoRecord) {
        return kNoRecord;
    }
    const std::uint32_t next = offset + length + kFrameOverhead;
    if (ValidLength(next) != kNoRecord) {
        return next;
    }
    // In a writable file only a record being written lies there, or what was left in place
    // at open.
    return writable_ ? CrossLeftInPlace(next) : CrossFrom(next);
}

std::uint32_t MappedLogFile::FirstRecord() const {
    if (WriteOffset() != 0 && ValidLength(0) != kNoRecord) {
        return 0;
    }
    return writable_ ? CrossLeftInPlace(0) : CrossFrom(0);
}

// Writer: past the stretches left in place at open that begin at `offset` (one may follow
// another), to the record there; else the walk ends.
std::uint32_t MappedLogFile::CrossLeftInPlace(std::uint64_t offset) const {
    auto stretch =
        std::lower_bound(left_in_place_.begin(), left_in_place_.end(), offset,
                         [](const scan::Hole& left, std::uint64_t at) { return left.offset < at; });
    if (stretch == left_in_place_.end() || stretch->offset != offset) {
        return kNoRecord;
    }
    for (; stretch != left_in_place_.end() && stretch->offset == offset; ++stretch) {
        offset = stretch->end;
    }
    return ValidLength(static_cast<std::uint32_t>(offset)) != kNoRecord
               ? static_cast<std::uint32_t>(offset)
               : kNoRecord;
}

// Read-only: below the end found at open only holes and the damage found then lie
// between records.
std::uint32_t MappedLogFile::CrossFrom(std::uint64_t offset) const {
    const auto damaged = std::lower_bound(
        damage_.begin(), damage_.end(), offset,
        [](const scan::Hole& stretch, std::uint64_t at) { return stretch.offset < at; });
    if (damaged != damage_.end() && damaged->offset == offset) {
        return static_cast<std::uint32_t>(damaged->end);
    }
    if (offset < Limit()) {
        scan::MemorySource source({base_, Size()});
        if (const auto next = scan::CrossHoles(source, offset, Limit(), nullptr)) {
            return static_cast<std::uint32_t>(*next);
        }
    }
    return EndOfWalk();
}

std::uint32_t MappedLogFile::EndOfWalk() const {
    if (trailing_frame_ != kNoRecord && !trailing_reported_.exchange(true)) {
        reporter_->Report(StoreSeverity::warning,
                          fmt::format("Data log {}: the records end at offset {}, but a record "
                                      "is found again at offset {}: the file is damaged there "
                                      "and what follows is not read",
                                      path_, WriteOffset(), trailing_frame_));
    }
    return kNoRecord;
}

// A record appended since the last round is written to the disk within two rounds: the
// round after a claim may find its payload still being copied, so the next flushes again.
// After each flush it readies the pages the next appends will write (see ReadyAhead).
void MappedLogFile::FlushPeriodically(std::stop_token stop) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::uint64_t flushed = kNoRecord + std::uint64_t{1}; // the fills of the open, if any
    std::uint64_t last_round = WriteOffset();
    bool again = false;
    ReadyAhead(last_round, kFirstReadied);
    while (!flush_wake_.wait_for(lock, stop, kFlushInterval, [] { return false; }) &&
           !stop.stop_requested()) {
        side_->Flush(); // changes while the file is full, when it takes no record
        const std::uint64_t now = WriteOffset();
        if (now != flushed || again) {
            again = now != flushed;
            flushed = now;
            Flush();
            ReadyAhead(now, now > last_round ? now - last_round : 0);
        }
        last_round = now;
    }
}

// An append writes into the mapping, and its first write to a page that is new makes the
// kernel fault the page writable; on a file system whose journal is busy that fault waits
// milliseconds for a commit (the page's block is still to be written for the first time),
// and an order waits with it. This thread takes those faults instead, for the stretch of new
// pages the next round's appends are likely to fill. Nothing in the file changes, but a
// readied page counts as written to: the next flush writes it out, zeros and all. So only
// pages no round readied before are readied (a page written out once faults cheaply), and
// no further than the appends are likely to come before that flush.
void MappedLogFile::ReadyAhead(std::uint64_t end, std::uint64_t ahead) {
    const std::uint64_t size = Size();
    if (base_ == nullptr || !writable_ || end >= size || !readying_ || ahead == 0) {
        return;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const auto page_end = [&](std::uint64_t offset) {
        return std::min<std::uint64_t>((offset + page - 1) / page * page, size);
    };
    // The page the records end in was written to already.
    const std::uint64_t from = std::max(page_end(end), readied_to_);
    const std::uint64_t to = page_end(end + std::min(ahead, kMostReadied));
    if (from >= to) {
        return;
    }
    readied_to_ = to;
    const std::span<std::uint8_t> area = pieces_->From(from);
    if (area.empty()) {
        return;
    }
    if (::madvise(area.data(), std::min<std::uint64_t>(to - from, area.size()),
                  MADV_POPULATE_WRITE) != 0 &&
        (errno == EINVAL || errno == EPERM)) {
        readying_ = false; // a kernel without it: the appends fault as before
    }
}

bool MappedLogFile::Flush() {
    if (base_ == nullptr || !writable_) {
        return true;
    }
    const bool side_flushed = !side_ || side_->Flush();
    bool synced = true;
    pieces_->ForEach([&](std::span<std::uint8_t> piece) {
        synced = synced && ::msync(piece.data(), piece.size(), MS_SYNC) == 0;
    });
    if (!synced || ::fsync(fd_) != 0) {
        // Said once while it keeps failing: the periodic flush would repeat it every round.
        const int error = errno;
        if (!flush_failing_.exchange(true)) {
            reporter_->Report(StoreSeverity::error, fmt::format("Data log {}: cannot flush it: {}",
                                                                path_, ErrnoText(error)));
        }
        return false;
    }
    flush_failing_ = false;
    return side_flushed;
}

} // namespace quillion
