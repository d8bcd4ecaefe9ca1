#pragma once
// Small helpers of the store's files: whole writes and the text of a system error.
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include <unistd.h>

namespace quillion::files {

inline std::string ErrnoText(int error) {
    return std::system_category().message(error);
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
