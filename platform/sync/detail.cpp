#include "platform/sync/detail.h"

#include "platform/com/hresult.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace mvr::sync::detail {

int MakeEventFd() {
    return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void RaiseEventFd(int fd) {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, which leaves it readable anyway.
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

void DrainEventFd(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] auto got = ::read(fd, &value, sizeof value);
}

DWORD Win32FromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EACCES:
    case EPERM:
    case ELOOP: // a symbolic link where our own file belongs
        return ERROR_ACCESS_DENIED;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EINVAL:
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

} // namespace mvr::sync::detail
