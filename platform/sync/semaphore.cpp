/*
 * Implements the counting semaphore over an eventfd. The count and maximum are kept under mutex_.
 * The eventfd is raised when the count leaves 0 and drained when it returns to 0, so a poll sees
 * it readable while a count is available. Wait goes through WaitForSingle, which works with
 * TryAcquire and PollSet.
 */
#include "platform/sync/semaphore.h"

#include "platform/base/hresult.h"
#include "platform/sync/detail.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace mvr::sync {
namespace {

// Example: (0,1) and (1,1) pass, while (2,1), (-1,1) and (0,0) fail.
bool ValidCounts(LONG initial, LONG maximum) {
    return maximum > 0 && initial >= 0 && initial <= maximum;
}

} // namespace

Semaphore::Semaphore(FromFd, int fd, LONG initial, LONG maximum)
    : fd_(fd), count_(initial), maximum_(maximum) {
    if (fd_ >= 0 && count_ > 0)
        detail::RaiseEventFd(fd_);
}

// A descriptor is made only for valid counts. A throw in this body runs the destructor, which
// closes any descriptor already made.
Semaphore::Semaphore(LONG initial, LONG maximum)
    : Semaphore(FromFd{}, ValidCounts(initial, maximum) ? detail::MakeEventFd() : -1, initial,
                maximum) {
    if (!ValidCounts(initial, maximum))
        throw std::invalid_argument("semaphore counts");
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

std::unique_ptr<Semaphore> Semaphore::Create(LONG initial, LONG maximum, DWORD* error) {
    if (!ValidCounts(initial, maximum)) {
        if (error)
            *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    const int fd = detail::MakeEventFd();
    if (fd < 0) {
        if (error)
            *error = Win32ErrorFromErrno(errno);
        return nullptr;
    }
    return std::unique_ptr<Semaphore>(new Semaphore(FromFd{}, fd, initial, maximum));
}

Semaphore::~Semaphore() {
    if (fd_ >= 0)
        ::close(fd_);
}

DWORD Semaphore::Release(LONG count, LONG* previous) {
    if (count <= 0)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    // Comparing against maximum_ - count_ keeps the sum from overflowing LONG. With maximum 5 and
    // count 3, releasing 3 fails and releasing 2 succeeds.
    if (count > maximum_ - count_)
        return ERROR_TOO_MANY_POSTS;
    if (previous)
        *previous = count_;
    // Raise only on the 0-to-positive step, because the eventfd is already readable above 0.
    if (count_ == 0)
        detail::RaiseEventFd(fd_);
    count_ += count;
    return ERROR_SUCCESS;
}

DWORD Semaphore::Wait(DWORD timeout_ms) {
    return WaitForSingle(*this, timeout_ms);
}

LONG Semaphore::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool Semaphore::TryAcquire() {
    std::lock_guard lock(mutex_);
    if (count_ == 0)
        return false;
    // Draining at 0 stops the descriptor polling readable.
    if (--count_ == 0)
        detail::DrainEventFd(fd_);
    return true;
}

std::size_t Semaphore::PollSet(std::span<pollfd, 2> out) {
    // Only one entry is filled; the second slot is left untouched.
    out[0] = pollfd{fd_, POLLIN, 0};
    return 1;
}

} // namespace mvr::sync
