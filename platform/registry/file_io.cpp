/*
 * Reads, stats, locks and replaces the registry's backing file with POSIX calls, reporting Win32
 * error codes. A missing file is not an error: it reads as no bytes, with a stamp whose exists is
 * false. A writer takes FileLock on a separate lock file; ReplaceFile then writes a temporary file
 * beside the target, syncs it, renames it over the target and syncs the directory. The stamp holds
 * device, inode, size and times, and ReplaceFile pushes the new modification time past the
 * previous stamp's so that the two stamps differ.
 */
#include "platform/registry/file_io.h"

#include "platform/base/hresult.h"
#include "platform/sync/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

namespace mvr::registry {
namespace {

constexpr long long kNsPerSecond = 1'000'000'000;
// The Unix epoch in FILETIME units of 100 ns.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

// Whole nanoseconds: 2 s and 5 ns give 2000000005.
long long Ns(const timespec& t) {
    return t.tv_sec * kNsPerSecond + t.tv_nsec;
}

FileStamp StampOf(const struct stat& st) {
    return FileStamp{true,
                     static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino),
                     static_cast<long long>(st.st_size),
                     Ns(st.st_mtim),
                     Ns(st.st_ctim)};
}

using Fd = mvr::UniqueFd;

// Loops over short writes and retries a write interrupted by a signal.
DWORD WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE);
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

void SyncDirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    // "/a/b" gives "/a", "/b" gives "/" and "b" gives "."; when the directory cannot be opened,
    // nothing is synced.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

// Gives a lock file the owner, group and mode of the file it guards, when this process may:
// a lock file left by root must not shut the file's own account out.
void MatchOwnerOf(const std::string& guarded, int lock_fd) {
    struct stat file {};
    struct stat lock {};
    if (::stat(guarded.c_str(), &file) != 0 || ::fstat(lock_fd, &lock) != 0)
        return;
    if (lock.st_uid != file.st_uid || lock.st_gid != file.st_gid)
        (void)::fchown(lock_fd, file.st_uid, file.st_gid); // best effort: only root may
    // The lock's full permission bits are compared with only the file's read and write bits, so
    // execute and set-id bits are never copied.
    if ((lock.st_mode & 07777) != (file.st_mode & 0666))
        (void)::fchmod(lock_fd, file.st_mode & 0666);
}

} // namespace

// Follows symbolic links so the replacement lands at the link's target and the link survives the
// rename; a relative target is resolved against the link's directory, so "/x/reg" pointing to
// "data/reg" becomes "/x/data/reg". It stops at 40 links, a readlink failure or a name that fills
// PATH_MAX, returning the last path reached.
std::string WriteTarget(const std::string& path) {
    constexpr int kMaxLinks = 40; // as the kernel allows in one lookup
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string link(static_cast<std::size_t>(PATH_MAX), '\0');
        ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
            return current;
        link.resize(static_cast<std::size_t>(n));
        auto slash = current.rfind('/');
        if (link.front() != '/' && slash != std::string::npos)
            link = current.substr(0, slash + 1) + link;
        current = std::move(link);
    }
    return current;
}

DWORD StatFile(const std::string& path, FileStamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        stamp = FileStamp{};
        // A missing file is success with an empty stamp.
        return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno, ERROR_CANTREAD);
    }
    stamp = StampOf(st);
    return ERROR_SUCCESS;
}

DWORD ReadWholeFile(const std::string& path, std::string& bytes, FileStamp& stamp) {
    bytes.clear();
    stamp = FileStamp{};
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno, ERROR_CANTREAD);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Win32ErrorFromErrno(errno, ERROR_CANTREAD);
    // A directory or other non-regular file at the path is refused.
    if (!S_ISREG(st.st_mode))
        return ERROR_CANTREAD;
    // The stamp comes from the opened descriptor, so it describes the same file that is read even
    // if the path is replaced meanwhile.
    stamp = StampOf(st);
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Win32ErrorFromErrno(errno, ERROR_CANTREAD);
        if (n == 0)
            return ERROR_SUCCESS;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

DWORD EnsureParentDirectory(const std::string& path) {
    // Starts after the first character, so a leading "/" is never created; "/a/b/f" creates "/a"
    // and "/a/b" with mode 0700, never "f", and existing directories pass.
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

DWORD FileLock::Acquire(const std::string& lock_path, const std::string& guarded,
                        std::chrono::milliseconds timeout) {
    int opened = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (opened < 0 && errno == EACCES)
        opened = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC); // flock needs no write right
    Fd fd(opened);
    if (fd.get() < 0)
        return Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE);
    MatchOwnerOf(guarded, fd.get());
    // Polls with a non-blocking flock, doubling the pause from 50 microseconds up to 5 ms; a
    // timeout of 0 allows exactly one try.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(50);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE);
        if (std::chrono::steady_clock::now() >= deadline)
            return ERROR_TIMEOUT;
        std::this_thread::sleep_for(pause); // flock has no timed form
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    // The lock lasts as long as fd_ stays open.
    fd_ = fd.release();
    return ERROR_SUCCESS;
}

DWORD ReplaceFile(const std::string& target, const std::string& bytes, const FileStamp& previous,
                  FileStamp& written) {
    struct stat old {};
    bool replacing = ::stat(target.c_str(), &old) == 0;
    // The temporary file sits beside the target so the rename stays on one file system.
    std::string temp = target + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE);
    auto fail = [&](DWORD error) {
        ::unlink(temp.c_str());
        return error;
    };
    // The new version keeps the owner, group and mode of the one it replaces, so that a
    // write by root leaves the file usable by the account it belongs to. A writer that
    // cannot give the file its owner back is refused rather than taking the file over.
    struct stat mine {};
    if (::fstat(fd.get(), &mine) != 0)
        return fail(Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE));
    if (replacing && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
        return fail(ERROR_ACCESS_DENIED);
    // A new file gets mode 0600.
    if (::fchmod(fd.get(), replacing ? old.st_mode & 07777 : 0600) != 0)
        return fail(Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE));
    if (DWORD error = WriteAll(fd.get(), bytes))
        return fail(error);
    if (::fsync(fd.get()) != 0)
        return fail(Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With a coarse or set-back clock, previous 1000 ns and now 990 ns give 1001; access time is
    // now.
    long long mtime = std::max(Ns(now), previous.exists ? previous.mtime_ns + 1 : 0);
    timespec times[2] = {now, {mtime / kNsPerSecond, mtime % kNsPerSecond}};
    if (::futimens(fd.get(), times) != 0)
        return fail(Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(Win32ErrorFromCreateErrno(errno, ERROR_CANTWRITE));
    SyncDirectoryOf(target);
    struct stat st {};
    // Stat through the descriptor after the rename describes the file now at the target.
    if (::fstat(fd.get(), &st) != 0)
        return Win32ErrorFromErrno(errno, ERROR_CANTREAD);
    written = StampOf(st);
    return ERROR_SUCCESS;
}

ULONGLONG FileTimeOf(const FileStamp& stamp) {
    // A missing file or a time before 1970 gives the epoch itself; otherwise 1 s after the epoch
    // gives the epoch plus 10,000,000.
    if (!stamp.exists || stamp.mtime_ns < 0)
        return kUnixEpochAsFileTime;
    return kUnixEpochAsFileTime + static_cast<ULONGLONG>(stamp.mtime_ns / 100);
}

} // namespace mvr::registry
