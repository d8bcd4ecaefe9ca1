#pragma once
// Named semaphores shared between processes, as CreateSemaphore/OpenSemaphore give them
// with a name: an initial count and a maximum, release, wait with a time-out, close.
// The object lives while some process holds it open; the last close removes it.
//
// Built on a FIFO (one byte per count) rather than sem_open, so that a thread can wait for
// it together with its stop event; a lock file beside the FIFO keeps the maximum and makes
// a release's check-and-add atomic across processes. Both live in /dev/shm (or the
// directory named by MVR_SEM_DIR), mode 0600.
#include "platform/sync/wait.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr::sync {

// The system-wide name of a semaphore: a leading '/', then the name with every character
// outside [A-Za-z0-9_.-] replaced by '_', cut to kMaxSemaphoreName characters.
inline constexpr std::size_t kMaxSemaphoreName = 200;
std::string SanitiseSemaphoreName(std::string_view name);
std::string SanitiseSemaphoreName(std::u16string_view name);

class NamedSemaphore final : public Waitable {
public:
    // Opens the semaphore of that name, creating it with `initial` and `maximum` when none
    // exists (0 <= initial <= maximum, 0 < maximum <= the pipe size limit, normally 1 MiB).
    // An existing one keeps its count and maximum; then *already_existed is set and *error is
    // ERROR_ALREADY_EXISTS, as on Windows. nullptr and the Win32 error in *error on failure
    // (ERROR_ACCESS_DENIED for files of that name that are not this user's own).
    static std::unique_ptr<NamedSemaphore> Create(std::string_view name, LONG initial, LONG maximum,
                                                  DWORD* error, bool* already_existed = nullptr);
    // Opens an existing semaphore only: ERROR_FILE_NOT_FOUND when none of that name exists.
    static std::unique_ptr<NamedSemaphore> Open(std::string_view name, DWORD* error);

    ~NamedSemaphore() override; // closes; the last holder removes the name
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // As Semaphore::Release: ERROR_SUCCESS (*previous = count before), ERROR_INVALID_PARAMETER
    // for count <= 0, ERROR_TOO_MANY_POSTS past the maximum (nothing changed).
    DWORD Release(LONG count = 1, LONG* previous = nullptr);
    // WAIT_OBJECT_0 (one count taken), WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeout_ms);
    LONG Count() const;
    LONG Maximum() const { return maximum_; }
    const std::string& Name() const { return name_; }

    bool TryAcquire() override;
    std::size_t PollSet(std::span<pollfd, 2> out) override;

private:
    NamedSemaphore(std::string name, std::string fifo_path, std::string lock_path, int fifo_fd,
                   int lock_fd, LONG maximum);

    std::string name_;
    std::string fifo_path_;
    std::string lock_path_;
    int fifo_fd_;
    int lock_fd_;
    LONG maximum_;
    std::mutex release_mutex_;
};

} // namespace mvr::sync
