#include "quillion/store/maintenance_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillion {

MaintenanceLock MaintenanceLock::TryAcquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return MaintenanceLock(Status::cannot_open, -1, errno);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return MaintenanceLock(error == EWOULDBLOCK ? Status::in_use : Status::cannot_open, -1,
                               error);
    }
    return MaintenanceLock(Status::locked, fd, 0);
}

MaintenanceLock::MaintenanceLock(MaintenanceLock&& other) noexcept
    : status_(other.status_), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

MaintenanceLock::~MaintenanceLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool MaintenanceLock::Truncate(std::uint64_t length) {
    if (status_ != Status::locked || fd_ < 0) {
        error_ = EBADF;
        return false;
    }
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::fsync(fd_) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

} // namespace quillion
