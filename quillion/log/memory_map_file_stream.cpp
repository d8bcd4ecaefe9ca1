#include "quillion/log/memory_map_file_stream.h"

#include "quillion/log/local_time.h"

#include <boost/filesystem.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillion {

namespace bip = boost::interprocess;
using tracelog::kHeaderSize;
using tracelog::SavePoint;

namespace {

std::atomic<std::uint64_t> g_fileSize{tracelog::kFileSize};

// How long a writer waits for another process that holds the file's lock. A holder
// keeps it for one copy; one still holding it after this is stalled (stopped, paging)
// and its lines are not to be overwritten, so the waiting line is dropped instead.
constexpr std::chrono::milliseconds kHolderWait{1000};
// The wait while that holder stays stalled: still ample for one copy.
constexpr std::chrono::milliseconds kStalledHolderWait{20};

[[noreturn]] void Refuse(const std::string& text) {
    throw bip::interprocess_exception(text.c_str());
}

template <class T> std::atomic_ref<T> Atomic(T& value) {
    return std::atomic_ref<T>(value);
}

std::int32_t Today() {
    const LocalTime now = CurrentLocalTime();
    return tracelog::DateValue(now.year, now.month, now.day);
}

// A holder keeps the flag for the time of one copy: spin a little before giving the
// processor away.
void Backoff(unsigned spins) {
    constexpr unsigned kBusySpins = 64;
    if (spins < kBusySpins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    std::this_thread::yield();
}

int FileDescriptor(const bip::file_mapping& file) {
    return file.get_mapping_handle().handle;
}

// Makes the directory entry of a file just linked into place survive a machine crash.
void SyncDirectoryOf(const std::string& path) {
    const auto dir = boost::filesystem::path(path).parent_path();
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

namespace testing {
void SetTraceLogFileSize(std::uint64_t bytes) {
    g_fileSize.store(bytes == 0 ? tracelog::kFileSize : bytes);
}
} // namespace testing

struct MemoryMapFileStream::Mapping {
    bip::file_mapping file;
    bip::mapped_region view;
};

MemoryMapFileStream::MemoryMapFileStream() {
    spin_.test_and_set();
}

MemoryMapFileStream::~MemoryMapFileStream() {
    if (mapping_ && !stop_.load(std::memory_order_acquire))
        close();
}

tracelog::FileHeader& MemoryMapFileStream::header() const {
    return *static_cast<tracelog::FileHeader*>(mapping_->view.get_address());
}

// Builds the new file under a temporary name and links it into place, so that another
// process never maps a file that is still being created, and two creators agree. Every
// block is reserved and the header is on disk before the file gets its name: a full
// disk fails here, and a machine crash never leaves a named file without its header.
void MemoryMapFileStream::createFile(const std::string& path) const {
    const std::string temp = path + ".new." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        Refuse("Cannot create the trace log file " + path + ": " + std::strerror(errno));
    tracelog::FileHeader fresh{};
    for (auto& point : fresh.savePoints)
        point = SavePoint{static_cast<std::int32_t>(kHeaderSize), 0};
    int error = ::posix_fallocate(fd, 0, static_cast<off_t>(fileSize_));
    if (error == 0 && ::pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh))
        error = errno;
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) {
        ::unlink(temp.c_str());
        Refuse("Cannot create the trace log file " + path + " of " + std::to_string(fileSize_) +
               " bytes: " + std::strerror(error));
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && linkError != EEXIST)
        Refuse("Cannot create the trace log file " + path + ": " + std::strerror(linkError));
    SyncDirectoryOf(path);
}

// Writes into a mapping cannot report a full disk (the process gets SIGBUS instead), so
// an existing file, perhaps left sparse by an older writer or a copy, gets every block
// reserved before it is written through the mapping. This is a no-op for blocks that
// are there already; file systems that cannot reserve are left as they are.
void MemoryMapFileStream::reserve(const std::string& path) const {
    const int fd = FileDescriptor(mapping_->file);
    int rc = 0;
    do {
        rc = ::fallocate(fd, 0, 0, static_cast<off_t>(fileSize_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EOPNOTSUPP)
        Refuse("Cannot reserve " + std::to_string(fileSize_) + " bytes for the trace log file " +
               path + ": " + std::strerror(errno));
}

void MemoryMapFileStream::checkLayout(const std::string& path) const {
    for (std::size_t i = 0; i < tracelog::kSavePointCount; ++i) {
        const auto offset = Atomic(header().savePoints[i].offset).load(std::memory_order_relaxed);
        if (offset < static_cast<std::int32_t>(kHeaderSize) ||
            static_cast<std::uint64_t>(offset) >= fileSize_)
            Refuse("The trace log file " + path + " has save point " + std::to_string(i) +
                   " at offset " + std::to_string(offset) + ", outside its ring");
    }
}

// A header whose save points are all zero was never written (a new file cut short by a
// machine crash).
bool MemoryMapFileStream::zeroHeader() const {
    for (auto& point : header().savePoints) {
        if (Atomic(point.offset).load(std::memory_order_acquire) != 0 ||
            Atomic(point.date).load(std::memory_order_acquire) != 0)
            return false;
    }
    return true;
}

// Called with the file's lock held: a never written header starts as a new file's does.
void MemoryMapFileStream::initialiseZeroHeader() {
    if (!zeroHeader())
        return;
    for (auto& point : header().savePoints)
        Atomic(point.offset)
            .store(static_cast<std::int32_t>(kHeaderSize), std::memory_order_release);
}

void MemoryMapFileStream::open(const std::string& path, bool dayRule) {
    fileSize_ = g_fileSize.load();
    ringSize_ = fileSize_ - kHeaderSize;
    if (!boost::filesystem::exists(path)) {
        if (!dayRule)
            Refuse("The trace log file " + path + " does not exist");
        createFile(path);
    }
    writable_ = false;
    lock_.reset();
    auto mapping = std::make_unique<Mapping>();
    bool canWrite = true;
    const auto size = boost::filesystem::file_size(path);
    if (size != fileSize_)
        Refuse("The trace log file " + path + " has " + std::to_string(size) +
               " bytes instead of " + std::to_string(fileSize_));
    if (dayRule) {
        mapping->file = bip::file_mapping(path.c_str(), bip::read_write);
    } else {
        // A reader maps for writing when it may (to take from the write counter).
        try {
            mapping->file = bip::file_mapping(path.c_str(), bip::read_write);
        } catch (const bip::interprocess_exception&) {
            mapping->file = bip::file_mapping(path.c_str(), bip::read_only);
            canWrite = false;
        }
    }
    mapping_ = std::move(mapping);
    if (dayRule)
        reserve(path);
    mapping_->view =
        bip::mapped_region(mapping_->file, canWrite ? bip::read_write : bip::read_only);
    // A damaged header is refused before anything in the file is touched.
    if (!dayRule || !zeroHeader())
        checkLayout(path);
    if (dayRule) {
        lock_ = std::make_unique<RingLock>(FileDescriptor(mapping_->file), path, header().lockWord,
                                           spin_);
        // The lock word is taken, not cleared: another process may be writing right now.
        // One left set by a process that ended while holding it is taken over at once.
        // When a live process holds it past the bound, the header is left as it is.
        if (lock_->acquire(kHolderWait)) {
            struct Unlock {
                RingLock& lock;
                ~Unlock() { lock.release(); }
            } unlock{*lock_};
            initialiseZeroHeader();
            checkLayout(path);
            Atomic(header().writeCounter).store(0, std::memory_order_release);
            applyDayRule();
        } else {
            checkLayout(path);
        }
    }
    ring_ = static_cast<std::uint8_t*>(mapping_->view.get_address()) + kHeaderSize;
    writable_ = canWrite;
    if (writable_) {
        stop_.store(false, std::memory_order_release);
        spin_.clear(std::memory_order_release);
    }
}

// Called with the lock word held.
void MemoryMapFileStream::applyDayRule() {
    const std::int32_t today = Today();
    auto& points = header().savePoints;
    const std::int32_t lastDay = Atomic(points[0].date).load(std::memory_order_acquire);
    if (lastDay != today) {
        if (lastDay != 0) {
            for (std::size_t i = tracelog::kSavePointCount - 1; i > 0; --i) {
                const SavePoint older = savePoint(i - 1);
                Atomic(points[i].offset).store(older.offset, std::memory_order_release);
                Atomic(points[i].date).store(older.date, std::memory_order_release);
            }
        }
        Atomic(points[0].date).store(today, std::memory_order_release);
    }
}

// Called under the spin flag. Once a holder has been found stalled, later lines wait
// only briefly and are dropped while it stays stalled, so that logging threads are not
// held up for the whole bound on every line.
bool MemoryMapFileStream::lockFile() {
    const bool taken = lock_->acquire(holderStalled_ ? kStalledHolderWait : kHolderWait);
    holderStalled_ = !taken;
    return taken;
}

void MemoryMapFileStream::write(const char16_t* text, int count) {
    // Waiters only read the flag until it looks free, so they do not pull its cache line
    // away from the holder.
    for (unsigned spins = 0; spin_.test_and_set(std::memory_order_acquire);) {
        do {
            if (stop_.load(std::memory_order_acquire))
                return;
            Backoff(spins++);
        } while (spin_.test(std::memory_order_relaxed));
    }
    if (stop_.load(std::memory_order_acquire) || !text) {
        spin_.clear(std::memory_order_release);
        return;
    }
    if (!lock_) {
        spin_.clear(std::memory_order_release);
        return;
    }
    if (!lockFile()) {
        dropped_.count();
        spin_.clear(std::memory_order_release);
        return;
    }
    if (dropped_.any()) {
        append(dropped_.notice());
        dropped_.clear();
    }
    const std::size_t limit = count == INT_MAX ? SIZE_MAX : static_cast<std::size_t>(count);
    std::size_t length = 0;
    while (length < limit && text[length] != u'\0')
        ++length;
    append({text, length});
    lock_->release();
    spin_.clear(std::memory_order_release);
}

void MemoryMapFileStream::append(std::u16string_view text) {
    auto offset = Atomic(header().savePoints[0].offset);
    std::uint64_t position =
        static_cast<std::uint64_t>(offset.load(std::memory_order_relaxed)) - kHeaderSize;
    // At most two runs: up to the end of the ring, then on from its start.
    for (std::size_t done = 0; done < text.size();) {
        const auto run = static_cast<std::size_t>(
            std::min<std::uint64_t>(text.size() - done, ringSize_ - position));
        std::uint8_t* target = ring_ + position;
        for (std::size_t i = 0; i < run; ++i)
            target[i] = static_cast<std::uint8_t>(text[done + i]);
        done += run;
        position += run;
        if (position == ringSize_)
            position = 0;
    }
    offset.store(static_cast<std::int32_t>(position + kHeaderSize), std::memory_order_release);
    Atomic(header().writeCounter).fetch_add(1, std::memory_order_acq_rel);
}

void MemoryMapFileStream::close() {
    while (spin_.test_and_set(std::memory_order_acquire)) {
        if (stop_.load(std::memory_order_acquire))
            return; // closed already, or never opened
        std::this_thread::yield();
    }
    stop_.store(true, std::memory_order_release);
    if (mapping_ && writable_)
        mapping_->view.flush(0, 0, true);
}

SavePoint MemoryMapFileStream::savePoint(std::size_t index) const {
    auto& point = header().savePoints[index];
    return SavePoint{Atomic(point.offset).load(std::memory_order_acquire),
                     Atomic(point.date).load(std::memory_order_acquire)};
}

std::uint32_t MemoryMapFileStream::writeCounter() const {
    return Atomic(header().writeCounter).load(std::memory_order_acquire);
}

bool MemoryMapFileStream::tryTakeWriteCount() {
    if (!writable_)
        return false;
    auto counter = Atomic(header().writeCounter);
    std::uint32_t value = counter.load(std::memory_order_acquire);
    while (value > 0) {
        if (counter.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

std::span<const std::uint8_t> MemoryMapFileStream::ring() const {
    return {ring_, static_cast<std::size_t>(ringSize_)};
}

} // namespace quillion
