#pragma once
// Events with the Windows semantics: an auto-reset event releases one waiter and clears
// itself; a manual-reset event stays set until Reset and releases every waiter.
// Pollable (an eventfd readable while the event is set), so it can be waited on together
// with sockets and semaphores.
#include "platform/sync/wait.h"

#include <memory>
#include <mutex>

namespace mvr::sync {

enum class ResetMode { automatic, manual };

class Event final : public Waitable {
public:
    // Throws std::system_error when no descriptor can be had.
    explicit Event(ResetMode mode, bool initially_set = false);
    // The non-throwing form: nullptr and the Win32 error in *error on failure.
    static std::unique_ptr<Event> Create(ResetMode mode, bool initially_set, DWORD* error);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeout_ms);

    bool TryAcquire() override;
    std::size_t PollSet(std::span<pollfd, 2> out) override;

private:
    struct FromFd {};
    Event(FromFd, int fd, ResetMode mode, bool initially_set);

    mutable std::mutex mutex_;
    int fd_;
    ResetMode mode_;
    bool set_ = false;
};

} // namespace mvr::sync
