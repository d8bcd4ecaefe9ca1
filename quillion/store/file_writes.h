#pragma once
// Small helpers of the store's files: files made like another, whole writes and the text
// of a system error.
#include "platform/sync/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillion::files {

inline std::string ErrnoText(int error) {
    return std::system_category().message(error);
}

// Opens `path` with `flags` and O_CREAT into `fd`, a new file taking the mode and, where it
// can, the owner of the file open as `like` (0600 when that cannot be read): it holds what
// that file holds, so it is no more open to others. 0, or the error; once `fd` is set the
// file exists, for the caller to remove on a later failure.
inline int CreateLike(const std::string& path, int flags, int like, mvr::UniqueFd& fd) {
    struct stat model {};
    const bool known = ::fstat(like, &model) == 0;
    const mode_t mode = known ? (model.st_mode & 0777) : 0600;
    fd.reset(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode));
    if (!fd) {
        return errno;
    }
    if (known && ::fchown(fd.get(), model.st_uid, model.st_gid) != 0) {
        // Only a privileged writer may give the file away; it stays this process's.
    }
    return ::fchmod(fd.get(), mode) == 0 ? 0 : errno; // the umask took bits away
}

// 0 when all of `bytes` went to `fd`, else the error that stopped it.
inline int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace quillion::files
