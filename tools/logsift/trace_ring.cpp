/*
 * Maps a trace log read-only and shared, so text and save points the writers change show through
 * the mapping; save points are read from the header with acquire loads, and ring bytes are read by
 * index past the header.
 */
#include "tools/logsift/trace_ring.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logsift {

namespace tl = quillion::tracelog;

TraceRing::TraceRing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Cannot open the trace log " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    // Only a regular file of exactly kFileSize bytes is accepted, so every later read of the
    // mapping stays inside the file.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != tl::kFileSize) {
        ::close(fd);
        throw std::runtime_error("The file " + path + " is not a trace log: it must be exactly " +
                                 std::to_string(tl::kFileSize) + " bytes");
    }
    void* view = ::mmap(nullptr, tl::kFileSize, PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved before close, which may change it; the mapping stays usable after the
    // descriptor is closed.
    const int error = errno;
    ::close(fd);
    if (view == MAP_FAILED) {
        throw std::runtime_error("Cannot map the trace log " + path + ": " + std::strerror(error));
    }
    base_ = static_cast<const std::uint8_t*>(view);
    ring_ = base_ + tl::kHeaderSize;
}

TraceRing::~TraceRing() {
    ::munmap(const_cast<std::uint8_t*>(base_), tl::kFileSize);
}

tl::SavePoint TraceRing::SavePoint(std::size_t index) const {
    const auto* points = reinterpret_cast<const tl::SavePoint*>(base_);
    tl::SavePoint point{};
    point.offset = __atomic_load_n(&points[index].offset, __ATOMIC_ACQUIRE);
    point.date = __atomic_load_n(&points[index].date, __ATOMIC_ACQUIRE);
    return point;
}

bool TraceRing::InRing(std::int64_t offset) {
    // Valid offsets run from kHeaderSize up to but not including kFileSize.
    return offset >= static_cast<std::int64_t>(tl::kHeaderSize) &&
           static_cast<std::uint64_t>(offset) < tl::kFileSize;
}

} // namespace logsift
