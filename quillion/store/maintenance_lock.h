#pragma once
// For tools that change a record file in place (cutting it back after its last record):
// the writer of a live file holds an exclusive advisory lock on it (flock), so a tool that
// cannot take the same lock knows the file is live and leaves it alone. Readers that map or
// read the file hold a shared lock of another kind (an open file description lock on the
// whole file), which the tool needs exclusively too: cutting back a file that a reader has
// mapped would kill the reader (SIGBUS). The two kinds never conflict with each other, so a
// reader never keeps a writer out.
#include <chrono>
#include <cstdint>
#include <string>

namespace quillion {

// Takes the readers' shared lock on an open file, waiting at most `wait` for a tool that
// holds the maintenance lock. It lasts until the descriptor is closed. False when it could
// not be taken (errno tells why).
bool LockForReading(int fd, std::chrono::milliseconds wait);

// Whether a writer has the file open now (it holds the writer's lock). A record that is
// not whole in a live file is being written; in a file without a writer it never will be.
// `fd` is the caller's own descriptor of the file.
bool HasLiveWriter(int fd);

class MaintenanceLock {
public:
    enum class Status {
        locked,      // the lock is held; the file may be changed
        in_use,      // a writer has the file open
        being_read,  // a reader has the file open
        cannot_open, // missing or not writable (errno in Error())
    };

    // Never waits and never creates the file.
    static MaintenanceLock TryAcquire(const std::string& path);

    MaintenanceLock(MaintenanceLock&& other) noexcept;
    MaintenanceLock& operator=(MaintenanceLock&&) = delete;
    MaintenanceLock(const MaintenanceLock&) = delete;
    MaintenanceLock& operator=(const MaintenanceLock&) = delete;
    ~MaintenanceLock(); // releases the lock

    Status GetStatus() const { return status_; }
    int Error() const { return error_; }
    // Sets the file's length; only while the lock is held. False on failure (errno in
    // Error()).
    bool Truncate(std::uint64_t length);

private:
    MaintenanceLock(Status status, int fd, int error) : status_(status), fd_(fd), error_(error) {}

    Status status_;
    int fd_;
    int error_;
};

} // namespace quillion
