/*
 * Implements set/reset events on an eventfd whose counter is nonzero only while the event is set,
 * so a poll on the descriptor from PollSet wakes while the event is set. set_, guarded by mutex_,
 * mirrors that counter. TryAcquire is how a waiter claims the event after the poll reports it.
 */
#include "platform/sync/event.h"

#include "platform/base/win32_error.h"
#include "platform/sync/detail.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace mvr::sync {

Event::Event(FromFd, int fd, ResetMode mode, bool initially_set) : fd_(fd), mode_(mode) {
    if (initially_set)
        Set();
}

Event::Event(ResetMode mode, bool initially_set)
    : Event(FromFd{}, detail::MakeEventFd(), mode, initially_set) {
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

std::unique_ptr<Event> Event::Create(ResetMode mode, bool initially_set, DWORD* error) {
    const int fd = detail::MakeEventFd();
    if (fd < 0) {
        if (error)
            *error = Win32ErrorFromErrno(errno);
        return nullptr;
    }
    return std::unique_ptr<Event>(new Event(FromFd{}, fd, mode, initially_set));
}

Event::~Event() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Event::Set() {
    std::lock_guard lock(mutex_);
    // Raising only on a change keeps the counter at one no matter how often Set is called.
    if (!set_) {
        set_ = true;
        detail::RaiseEventFd(fd_);
    }
}

void Event::Reset() {
    std::lock_guard lock(mutex_);
    if (set_) {
        set_ = false;
        detail::DrainEventFd(fd_);
    }
}

bool Event::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}

DWORD Event::Wait(DWORD timeout_ms) {
    return WaitForSingle(*this, timeout_ms);
}

bool Event::TryAcquire() {
    std::lock_guard lock(mutex_);
    if (!set_)
        return false;
    // An auto-reset event is cleared by the one waiter that acquires it; a manual-reset one stays
    // set, so every waiter that tries succeeds.
    if (mode_ == ResetMode::automatic) {
        set_ = false;
        detail::DrainEventFd(fd_);
    }
    return true;
}

std::size_t Event::PollSet(std::span<pollfd, 2> out) {
    out[0] = pollfd{fd_, POLLIN, 0};
    return 1;
}

} // namespace mvr::sync
