#include "platform/registry/file_io.h"

#include "platform/com/hresult.h"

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
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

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

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

DWORD WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Win32FromErrno(errno, ERROR_CANTWRITE);
        done += static_cast<std::size_t>(n);
    }
    return ERROR_SUCCESS;
}

// The file a write replaces: the target of a symbolic link rather than the link.
std::string WriteTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

void SyncDirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

} // namespace

DWORD Win32FromErrno(int err, DWORD otherwise) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return otherwise;
    }
}

DWORD StatFile(const std::string& path, FileStamp& stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        stamp = FileStamp{};
        return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno, ERROR_CANTREAD);
    }
    stamp = StampOf(st);
    return ERROR_SUCCESS;
}

DWORD ReadWholeFile(const std::string& path, std::string& bytes, FileStamp& stamp) {
    bytes.clear();
    stamp = FileStamp{};
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno, ERROR_CANTREAD);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Win32FromErrno(errno, ERROR_CANTREAD);
    if (!S_ISREG(st.st_mode))
        return ERROR_CANTREAD;
    stamp = StampOf(st);
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Win32FromErrno(errno, ERROR_CANTREAD);
        if (n == 0)
            return ERROR_SUCCESS;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

DWORD EnsureParentDirectory(const std::string& path) {
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Win32FromErrno(errno, ERROR_CANTWRITE);
    }
    return ERROR_SUCCESS;
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

DWORD FileLock::Acquire(const std::string& lock_path, std::chrono::milliseconds timeout) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return Win32FromErrno(errno, ERROR_CANTWRITE);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(50);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return Win32FromErrno(errno, ERROR_CANTWRITE);
        if (std::chrono::steady_clock::now() >= deadline)
            return ERROR_TIMEOUT;
        std::this_thread::sleep_for(pause); // flock has no timed form
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    fd_ = fd.release();
    return ERROR_SUCCESS;
}

DWORD ReplaceFile(const std::string& path, const std::string& bytes, const FileStamp& previous,
                  FileStamp& written) {
    std::string target = WriteTarget(path);
    std::string temp = target + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Win32FromErrno(errno, ERROR_CANTWRITE);
    auto fail = [&](DWORD error) {
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return fail(Win32FromErrno(errno, ERROR_CANTWRITE));
    if (DWORD error = WriteAll(fd.get(), bytes))
        return fail(error);
    if (::fsync(fd.get()) != 0)
        return fail(Win32FromErrno(errno, ERROR_CANTWRITE));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long mtime = std::max(Ns(now), previous.exists ? previous.mtime_ns + 1 : 0);
    timespec times[2] = {now, {mtime / kNsPerSecond, mtime % kNsPerSecond}};
    if (::futimens(fd.get(), times) != 0)
        return fail(Win32FromErrno(errno, ERROR_CANTWRITE));
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(Win32FromErrno(errno, ERROR_CANTWRITE));
    SyncDirectoryOf(target);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Win32FromErrno(errno, ERROR_CANTREAD);
    written = StampOf(st);
    return ERROR_SUCCESS;
}

ULONGLONG FileTimeOf(const FileStamp& stamp) {
    if (!stamp.exists || stamp.mtime_ns < 0)
        return kUnixEpochAsFileTime;
    return kUnixEpochAsFileTime + static_cast<ULONGLONG>(stamp.mtime_ns / 100);
}

} // namespace mvr::registry
