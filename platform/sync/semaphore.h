#pragma once
// A counting semaphore with a maximum, as CreateSemaphore/ReleaseSemaphore give it:
// a wait takes one count; a release that would pass the maximum fails with
// ERROR_TOO_MANY_POSTS and changes nothing. Pollable (an eventfd readable while the count
// is above 0).
#include "platform/sync/wait.h"

#include <memory>
#include <mutex>

namespace mvr::sync {

class Semaphore final : public Waitable {
public:
    // Requires 0 <= initial <= maximum and maximum > 0: std::invalid_argument otherwise;
    // std::system_error when no descriptor can be had.
    Semaphore(LONG initial, LONG maximum);
    // The non-throwing form: nullptr and the Win32 error in *error
    // (ERROR_INVALID_PARAMETER for bad counts).
    static std::unique_ptr<Semaphore> Create(LONG initial, LONG maximum, DWORD* error);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count` (> 0). ERROR_SUCCESS with the count before in *previous, or
    // ERROR_INVALID_PARAMETER (count <= 0) / ERROR_TOO_MANY_POSTS (past the maximum);
    // a failed release changes nothing and leaves *previous untouched.
    DWORD Release(LONG count = 1, LONG* previous = nullptr);

    // WAIT_OBJECT_0 (one count taken), WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeout_ms);

    LONG Count() const;
    LONG Maximum() const { return maximum_; }

    bool TryAcquire() override;
    std::size_t PollSet(std::span<pollfd, 2> out) override;

private:
    struct FromFd {};
    Semaphore(FromFd, int fd, LONG initial, LONG maximum);

    mutable std::mutex mutex_;
    int fd_;
    LONG count_;
    LONG maximum_;
};

} // namespace mvr::sync
