#include "quillion/store/maintenance_lock.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillion {

namespace {

constexpr auto kRetry = std::chrono::milliseconds(10);

// The readers' lock: whole file, tied to the open file description (never to the process,
// so closing another descriptor of the same file does not drop it).
int SetReadersLock(int fd, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &range);
}

bool Busy(int error) {
    return error == EAGAIN || error == EACCES || error == EINTR;
}

} // namespace

bool LockForReading(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (SetReadersLock(fd, F_RDLCK) != 0) {
        if (!Busy(errno) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetry);
    }
    return true;
}

// The writer's lock cannot be asked about; it can only be tried. A shared lock conflicts
// with the writer's alone and is given back at once, so it keeps no writer out for longer
// than a writer's open retries.
bool HasLiveWriter(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK;
    }
    ::flock(fd, LOCK_UN);
    return false;
}

MaintenanceLock MaintenanceLock::TryAcquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return MaintenanceLock(Status::cannot_open, -1, errno);
    }
    Status status = Status::locked;
    int error = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        status = error == EWOULDBLOCK ? Status::in_use : Status::cannot_open;
    } else if (SetReadersLock(fd, F_WRLCK) != 0) {
        error = errno;
        status = Busy(error) ? Status::being_read : Status::cannot_open;
    }
    if (status != Status::locked) {
        ::close(fd);
        return MaintenanceLock(status, -1, error);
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
