#include "platform/sync/detail.h"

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

} // namespace mvr::sync::detail
