#include "quillion/store/side_counters.h"

#include "platform/sync/unique_fd.h"
#include "quillion/store/file_writes.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillion {

using files::CreateLike;
using files::ErrnoText;
using files::WriteAll;

namespace {

static_assert(std::endian::native == std::endian::little,
              "the counters are kept little-endian, as the machine holds them");

constexpr std::array<char, 8> kMagic{'M', 'V', 'R', 'S', 'I', 'D', 'E', '1'};
constexpr auto kRetryInterval = std::chrono::seconds(1);

std::atomic_ref<std::uint32_t> Cell(std::uint32_t& cell) {
    return std::atomic_ref<std::uint32_t>(cell);
}

// True when the cell changed.
bool RaiseCell(std::uint32_t& cell, std::uint32_t value) {
    auto ref = Cell(cell);
    std::uint32_t now = ref.load(std::memory_order_relaxed);
    while (now < value) {
        if (ref.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool LowerCell(std::uint32_t& cell, std::uint32_t value) {
    auto ref = Cell(cell);
    std::uint32_t now = ref.load(std::memory_order_relaxed);
    while (now == 0 || value < now) {
        if (ref.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

} // namespace

SideCounters::SideCounters(std::string path, int record_fd, bool fresh,
                           std::shared_ptr<StoreReporter> reporter)
    : path_(std::move(path)), reporter_(reporter ? std::move(reporter) : NullStoreReporter()),
      record_fd_(record_fd) {
    ::unlink((path_ + ".new").c_str()); // a making that did not finish
    if (!fresh) {
        TakeUp();
        return;
    }
    if (::unlink(path_.c_str()) == 0) {
        reporter_->Report(StoreSeverity::warning,
                          fmt::format("{}: removed; it was kept for an earlier file of that name, "
                                      "which is gone",
                                      path_));
    }
}

SideCounters::~SideCounters() {
    if (mapping_ != nullptr) {
        ::munmap(mapping_, kFileSize);
    }
}

namespace {

// The mapping of a file of counters of this kind, or null.
void* MapCounters(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != SideCounters::kFileSize) {
        return nullptr;
    }
    void* mapping =
        ::mmap(nullptr, SideCounters::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    const auto* header = static_cast<const std::uint8_t*>(mapping);
    std::uint32_t count = 0;
    std::memcpy(&count, header + kMagic.size(), sizeof count);
    if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0 || count != SideCounters::kCount) {
        ::munmap(mapping, SideCounters::kFileSize);
        return nullptr;
    }
    return mapping;
}

} // namespace

// An earlier run's counters: mapped as they are, and what they hold taken into memory.
void SideCounters::TakeUp() {
    mvr::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            reporter_->Report(StoreSeverity::error,
                              fmt::format("{}: cannot open it: {}; what it holds is not taken up",
                                          path_, ErrnoText(errno)));
        }
        return;
    }
    void* mapping = MapCounters(fd.get());
    if (mapping == nullptr) {
        reporter_->Report(StoreSeverity::error,
                          fmt::format("{}: not a file of counters of this kind (torn by a crash "
                                      "as it was made?); what it holds is not taken up, and it "
                                      "is replaced at the first change",
                                      path_));
        return;
    }
    auto* cells =
        reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapping) + kHeaderSize);
    for (std::size_t i = 0; i < kCount; ++i) {
        memory_[i] = Cell(cells[i]).load(std::memory_order_relaxed);
    }
    mapping_ = mapping;
    fd_ = std::move(fd);
    cells_.store(cells, std::memory_order_release);
}

std::uint32_t SideCounters::Value(std::size_t index) const {
    if (index >= kCount) {
        return 0;
    }
    // Only ever changed through atomic references.
    return Cell(const_cast<std::uint32_t&>(memory_[index])).load(std::memory_order_relaxed);
}

bool SideCounters::Any() const {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (Value(i) != 0) {
            return true;
        }
    }
    return false;
}

void SideCounters::Raise(std::size_t index, std::uint32_t value) {
    if (index < kCount && RaiseCell(memory_[index], value)) {
        Mirror(index, Way::up);
    }
}

void SideCounters::Lower(std::size_t index, std::uint32_t value) {
    if (index < kCount && value != 0 && LowerCell(memory_[index], value)) {
        Mirror(index, Way::down);
    }
}

void SideCounters::Count(std::size_t index) {
    if (index < kCount) {
        Cell(memory_[index]).fetch_add(1, std::memory_order_relaxed);
        Mirror(index, Way::up);
    }
}

// The file's cell takes the value in memory, which may already hold later changes: the
// cell only moves the way the counter does, so no change is lost or undone.
// Marked for the flush after the cell is written, so that a flush that takes the mark
// writes the cell out.
void SideCounters::Mirror(std::size_t index, Way way) {
    if (std::uint32_t* cells = Cells()) {
        const std::uint32_t value = Value(index);
        if (way == Way::up) {
            RaiseCell(cells[index], value);
        } else {
            LowerCell(cells[index], value);
        }
    }
    dirty_.store(true, std::memory_order_release);
}

// The mapped cells; made on the first call. A change made in memory before the cells were
// published waits here for the maker, and is mirrored after it.
std::uint32_t* SideCounters::Cells() {
    if (std::uint32_t* cells = cells_.load(std::memory_order_acquire)) {
        return cells;
    }
    std::lock_guard lock(make_mutex_);
    if (std::uint32_t* cells = cells_.load(std::memory_order_acquire)) {
        return cells;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try_) {
        return nullptr;
    }
    if (!Make()) {
        next_try_ = now + kRetryInterval;
        return nullptr;
    }
    return cells_.load(std::memory_order_acquire);
}

// The file as it is made: the header and what the counters hold now.
std::array<std::uint8_t, SideCounters::kFileSize> SideCounters::Image() const {
    std::array<std::uint8_t, kFileSize> bytes{};
    std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
    const auto count = static_cast<std::uint32_t>(kCount);
    std::memcpy(bytes.data() + kMagic.size(), &count, sizeof count);
    for (std::size_t i = 0; i < kCount; ++i) {
        const std::uint32_t value = Value(i);
        std::memcpy(bytes.data() + kHeaderSize + i * sizeof value, &value, sizeof value);
    }
    return bytes;
}

// Writes the whole file under a temporary name (every block allocated, so the mapping never
// meets a full disk), maps it and renames it into place; the make_mutex_ is held.
bool SideCounters::Make() {
    const std::string made = path_ + ".new";
    mvr::UniqueFd fd;
    // The counters are the record file's: the file takes its mode and owner.
    int error = CreateLike(made, O_RDWR | O_TRUNC, record_fd_, fd);
    if (error == 0) {
        error = WriteAll(fd.get(), Image());
    }
    void* mapping = MAP_FAILED;
    if (error == 0) {
        mapping = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        error = mapping == MAP_FAILED ? errno : 0;
    }
    if (error == 0 && ::rename(made.c_str(), path_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        if (mapping != MAP_FAILED) {
            ::munmap(mapping, kFileSize);
        }
        if (fd) {
            ::unlink(made.c_str());
        }
        if (!std::exchange(make_failing_, true)) {
            reporter_->Report(StoreSeverity::error,
                              fmt::format("{}: cannot make it: {}; the counters are kept in "
                                          "memory and it is tried again",
                                          path_, ErrnoText(error)));
        }
        return false;
    }
    if (std::exchange(make_failing_, false)) {
        reporter_->Report(StoreSeverity::warning, fmt::format("{}: made at last", path_));
    }
    mapping_ = mapping;
    fd_ = std::move(fd);
    directory_synced_.store(false, std::memory_order_relaxed);
    dirty_.store(true, std::memory_order_release);
    cells_.store(
        reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapping) + kHeaderSize),
        std::memory_order_release);
    return true;
}

// 0, or the error that kept the file's name in its directory from the disk.
int SideCounters::SyncDirectory() const {
    const std::filesystem::path directory = std::filesystem::path(path_).parent_path();
    mvr::UniqueFd fd(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

bool SideCounters::Flush() {
    if (cells_.load(std::memory_order_acquire) == nullptr) {
        if (!dirty_.load(std::memory_order_acquire)) {
            return true;
        }
        if (Cells() == nullptr) {
            return false; // no file to write to yet (reported)
        }
    }
    if (!dirty_.exchange(false, std::memory_order_acq_rel)) {
        return true;
    }
    int error = ::msync(mapping_, kFileSize, MS_SYNC) == 0 && ::fsync(fd_.get()) == 0 ? 0 : errno;
    if (error == 0 && !directory_synced_.exchange(true, std::memory_order_relaxed)) {
        error = SyncDirectory();
        if (error != 0) {
            directory_synced_.store(false, std::memory_order_relaxed);
        }
    }
    if (error != 0) {
        dirty_.store(true, std::memory_order_relaxed); // the next round tries again
        if (!flush_failing_.exchange(true)) {
            reporter_->Report(StoreSeverity::error,
                              fmt::format("{}: cannot flush it: {}", path_, ErrnoText(error)));
        }
        return false;
    }
    flush_failing_ = false;
    return true;
}

} // namespace quillion
