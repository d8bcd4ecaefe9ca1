/*
 * Implements counting semaphores shared between processes as two files per name: a FIFO whose
 * unread bytes are the count, and a lock file holding the maximum as text. Open file description
 * locks on the lock file coordinate processes. Byte 1 is a mutex held while creating, attaching,
 * releasing and closing. Byte 0 carries a shared read lock from every open handle, so when no
 * other handle locks it, nobody else holds the semaphore. Create and Open take the mutex, judge
 * from byte 0 whether the object exists, take their own read lock there, then drop the mutex.
 */
#include "platform/sync/named_semaphore.h"

#include "platform/base/hresult.h"
#include "platform/sync/detail.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::sync {
namespace {

// Byte 0 of the lock file: a read lock held by every open handle (the object is alive while
// one is held). Byte 1: a write lock around creation, opening, release and the last close.
constexpr off_t kAliveByte = 0;
constexpr off_t kMutexByte = 1;
constexpr long kPage = 4096;
constexpr int kOpenAttempts = 16;

bool Allowed(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Example: "job q/1" becomes "/job_q_1". Each byte or UTF-16 unit is checked on its own, so a
// character outside the set gives one '_' per unit, and the result, '/' included, stops at
// kMaxSemaphoreName characters.
template <typename String> std::string Sanitise(const String& name) {
    std::string result = "/";
    for (auto c : name) {
        if (result.size() >= kMaxSemaphoreName)
            break;
        result += Allowed(static_cast<char32_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c)))
                      ? static_cast<char>(c)
                      : '_';
    }
    return result;
}

std::string Directory() {
    if (const char* dir = std::getenv("MVR_SEM_DIR"); dir && *dir)
        return dir;
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

bool SetLock(int fd, short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        // These locks belong to the open file description rather than to the process, so two
        // handles in one process still exclude each other; EINTR restarts the call.
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Whether a handle other than `fd`'s holds the object open.
bool HeldByOthers(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kAliveByte;
    lock.l_len = 1;
    // This asks whether a write lock on the alive byte would be refused; locks held through fd
    // itself never conflict with it, so only other handles' read locks are reported.
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        return true; // cannot tell: never remove what may be in use
    return lock.l_type != F_UNLCK;
}

// Opens a file of ours in a directory others may write to: no symbolic links, and only a
// file of the expected type that this user owns.
// The files are opened without following links: ELOOP means a link was planted where our
// own file belongs, which is refused as an object of another owner is.
DWORD ErrorOf(int err) {
    return err == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
}

int OpenOwn(const std::string& path, int flags, mode_t type) {
    // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP, and fstat on the descriptor
    // checks the file that was actually opened, not whatever the path names later.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != type || info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int OpenFifo(const std::string& path) {
    // O_RDWR lets the FIFO open without waiting for a peer and keeps it from ever reading
    // end-of-file; O_NONBLOCK makes a read on an empty FIFO or a write to a full one fail at once
    // instead of blocking.
    return OpenOwn(path, O_RDWR | O_NONBLOCK, S_IFIFO);
}

bool SameFile(int fd, const std::string& path) {
    struct stat by_fd {};
    struct stat by_path {};
    return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
           by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// The lock file open and its mutex byte held, or -1 with errno. A file removed by a last
// close while we waited is opened again.
int OpenLocked(const std::string& path, bool create) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = OpenOwn(path, O_RDWR | (create ? O_CREAT : 0), S_IFREG);
        if (fd < 0)
            return -1;
        if (!SetLock(fd, F_WRLCK, kMutexByte, true)) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        // A last close unlinks the file while holding the mutex byte, so once we hold that byte, a
        // path that no longer names our inode means we locked a removed file. Create then retries
        // with a new one, Open reports ENOENT, and after 16 tries EBUSY is returned.
        if (SameFile(fd, path))
            return fd;
        ::close(fd);
        if (!create) {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EBUSY;
    return -1;
}

bool WriteMaximum(int fd, LONG maximum) {
    std::array<char, 16> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), maximum);
    const auto length = static_cast<std::size_t>(end - text.data());
    return ec == std::errc{} && ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, text.data(), length, 0) == static_cast<ssize_t>(length);
}

LONG ReadMaximum(int fd) {
    std::array<char, 16> text{};
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    LONG maximum = 0;
    // An empty or unparsable file yields 0, which both callers treat as failure because a maximum
    // must be positive.
    if (got > 0)
        std::from_chars(text.data(), text.data() + got, maximum);
    return maximum;
}

bool AddCounts(int fifo, LONG count) {
    // Each count is one zero byte, written at most 4096 at a time; a partial write subtracts what
    // went in, and EAGAIN on a full FIFO ends the loop with false.
    static constexpr std::array<char, 4096> kBytes{};
    while (count > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<LONG>(count, kBytes.size()));
        const ssize_t written = ::write(fifo, kBytes.data(), chunk);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        count -= static_cast<LONG>(written);
    }
    return true;
}

LONG QueuedCounts(int fifo) {
    int count = 0;
    // FIONREAD gives the number of bytes not yet read, which is the current count; a failed call
    // reads as 0.
    return ::ioctl(fifo, FIONREAD, &count) == 0 ? count : 0;
}

// A fresh FIFO holding `initial` counts with room for `maximum`.
int MakeFifo(const std::string& path, LONG initial, LONG maximum) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0)
        return -1;
    const int fd = OpenFifo(path);
    if (fd < 0)
        return -1;
    // Room for the maximum plus a page, as partly read pages hold fewer bytes.
    const long wanted = static_cast<long>(maximum) + 2 * kPage;
    // F_SETPIPE_SZ returns the capacity it actually set, rounded up, and that capacity must reach
    // wanted; for example, a maximum of 100 asks for 100 + 8192 = 8292 bytes.
    const bool room =
        wanted <= INT_MAX && ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(wanted)) >= wanted;
    if (!room || !AddCounts(fd, initial)) {
        const int err = room ? errno : EINVAL; // a maximum past the pipe size limit
        ::close(fd);
        ::unlink(path.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

void SetError(DWORD* error, DWORD code) {
    if (error)
        *error = code;
}

} // namespace

std::string SanitiseSemaphoreName(std::string_view name) {
    return Sanitise(name);
}
std::string SanitiseSemaphoreName(std::u16string_view name) {
    return Sanitise(name);
}

NamedSemaphore::NamedSemaphore(std::string name, std::string fifo_path, std::string lock_path,
                               int fifo_fd, int lock_fd, LONG maximum)
    : name_(std::move(name)), fifo_path_(std::move(fifo_path)), lock_path_(std::move(lock_path)),
      fifo_fd_(fifo_fd), lock_fd_(lock_fd), maximum_(maximum) {}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Create(std::string_view name, LONG initial,
                                                       LONG maximum, DWORD* error,
                                                       bool* already_existed) {
    if (name.empty())
        return SetError(error, ERROR_INVALID_NAME), nullptr;
    if (maximum <= 0 || initial < 0 || initial > maximum)
        return SetError(error, ERROR_INVALID_PARAMETER), nullptr;
    std::string system_name = SanitiseSemaphoreName(name);
    // Example: "job q" gives <dir>/mvr-sem.job_q and <dir>/mvr-sem.job_q.lock; substr(1) drops the
    // leading '/'.
    const std::string fifo_path = Directory() + "/mvr-sem." + system_name.substr(1);
    const std::string lock_path = fifo_path + ".lock";

    const int lock_fd = OpenLocked(lock_path, true);
    if (lock_fd < 0)
        return SetError(error, ErrorOf(errno)), nullptr;
    // While the mutex is held, nobody can attach or leave. Other alive locks mean a live
    // semaphore; otherwise any leftover FIFO is replaced and the maximum given here is stored.
    const bool existed = HeldByOthers(lock_fd);
    int fifo_fd = -1;
    if (existed) {
        fifo_fd = OpenFifo(fifo_path);
        // An existing semaphore keeps its stored maximum and its count; the initial and maximum
        // passed here are not used.
        maximum = ReadMaximum(lock_fd);
    } else {
        fifo_fd = MakeFifo(fifo_path, initial, maximum);
        if (fifo_fd >= 0 && !WriteMaximum(lock_fd, maximum)) {
            ::close(fifo_fd);
            fifo_fd = -1;
        }
    }
    // Only read locks are ever placed on the alive byte, so it can be taken without waiting.
    // Taking it before the mutex is dropped keeps a closing handle from seeing the object as
    // abandoned.
    if (fifo_fd < 0 || maximum <= 0 || !SetLock(lock_fd, F_RDLCK, kAliveByte, false)) {
        const DWORD code = ErrorOf(errno);
        if (fifo_fd >= 0)
            ::close(fifo_fd);
        ::close(lock_fd);
        return SetError(error, code), nullptr;
    }
    SetLock(lock_fd, F_UNLCK, kMutexByte, false);
    if (already_existed)
        *already_existed = existed;
    SetError(error, existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(
        std::move(system_name), fifo_path, lock_path, fifo_fd, lock_fd, maximum));
}

std::unique_ptr<NamedSemaphore> NamedSemaphore::Open(std::string_view name, DWORD* error) {
    if (name.empty())
        return SetError(error, ERROR_INVALID_NAME), nullptr;
    std::string system_name = SanitiseSemaphoreName(name);
    const std::string fifo_path = Directory() + "/mvr-sem." + system_name.substr(1);
    const std::string lock_path = fifo_path + ".lock";

    const int lock_fd = OpenLocked(lock_path, false);
    if (lock_fd < 0)
        return SetError(error, ErrorOf(errno)), nullptr;
    if (!HeldByOthers(lock_fd)) {
        // Left by a holder that died: nobody can be waiting on it.
        ::unlink(fifo_path.c_str());
        ::unlink(lock_path.c_str());
        ::close(lock_fd);
        return SetError(error, ERROR_FILE_NOT_FOUND), nullptr;
    }
    const int fifo_fd = OpenFifo(fifo_path);
    const LONG maximum = ReadMaximum(lock_fd);
    if (fifo_fd < 0 || maximum <= 0 || !SetLock(lock_fd, F_RDLCK, kAliveByte, false)) {
        // A FIFO that cannot be opened reports its own error; a bad stored maximum or a failed
        // alive lock reports ERROR_INVALID_HANDLE.
        const DWORD code = fifo_fd < 0 ? ErrorOf(errno) : ERROR_INVALID_HANDLE;
        if (fifo_fd >= 0)
            ::close(fifo_fd);
        ::close(lock_fd);
        return SetError(error, code), nullptr;
    }
    SetLock(lock_fd, F_UNLCK, kMutexByte, false);
    SetError(error, ERROR_SUCCESS);
    return std::unique_ptr<NamedSemaphore>(new NamedSemaphore(
        std::move(system_name), fifo_path, lock_path, fifo_fd, lock_fd, maximum));
}

NamedSemaphore::~NamedSemaphore() {
    // The mutex byte is held while our alive lock is dropped and the others are checked, so a
    // concurrent Create or Open cannot attach between the check and the unlinks. If the mutex
    // cannot be had, both files stay in place.
    if (SetLock(lock_fd_, F_WRLCK, kMutexByte, true)) {
        SetLock(lock_fd_, F_UNLCK, kAliveByte, false);
        if (!HeldByOthers(lock_fd_)) {
            ::unlink(fifo_path_.c_str());
            ::unlink(lock_path_.c_str());
        }
    }
    ::close(fifo_fd_);
    ::close(lock_fd_); // drops both locks
}

DWORD NamedSemaphore::Release(LONG count, LONG* previous) {
    if (count <= 0)
        return ERROR_INVALID_PARAMETER;
    // Locks taken through one descriptor do not exclude each other, so threads of this process
    // that share lock_fd_ are kept apart by release_mutex_, and the file lock orders processes.
    std::lock_guard in_process(release_mutex_);
    if (!SetLock(lock_fd_, F_WRLCK, kMutexByte, true))
        return ErrorOf(errno);
    const LONG before = QueuedCounts(fifo_fd_);
    DWORD result = ERROR_SUCCESS;
    // Comparing against maximum_ - before avoids computing before + count: with maximum 5 and 3
    // queued, releasing 3 fails and releasing 2 succeeds with *previous = 3.
    if (count > maximum_ - before)
        result = ERROR_TOO_MANY_POSTS;
    else if (!AddCounts(fifo_fd_, count))
        result = ErrorOf(errno);
    SetLock(lock_fd_, F_UNLCK, kMutexByte, false);
    if (result == ERROR_SUCCESS && previous)
        *previous = before;
    return result;
}

DWORD NamedSemaphore::Wait(DWORD timeout_ms) {
    return WaitForSingle(*this, timeout_ms);
}

LONG NamedSemaphore::Count() const {
    return QueuedCounts(fifo_fd_);
}

bool NamedSemaphore::TryAcquire() {
    // One byte read is one count taken, and each byte goes to only one reader, even across
    // processes; an empty FIFO fails with EAGAIN and gives false.
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(fifo_fd_, &byte, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::size_t NamedSemaphore::PollSet(std::span<pollfd, 2> out) {
    // The FIFO is readable while its count is above zero.
    out[0] = pollfd{fifo_fd_, POLLIN, 0};
    return 1;
}

} // namespace mvr::sync
