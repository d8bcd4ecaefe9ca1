#pragma once
// Reading and patching trace log files the way another process would see them.
#include "quillion/log/trace_log_format.h"

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace quillion::test {

inline tracelog::FileHeader ReadHeader(const std::string& path) {
    tracelog::FileHeader header{};
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, &header, sizeof header, 0) != sizeof header)
        throw std::runtime_error("cannot read header of " + path);
    ::close(fd);
    return header;
}

inline void WriteHeader(const std::string& path, const tracelog::FileHeader& header) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, &header, sizeof header, 0) != sizeof header)
        throw std::runtime_error("cannot write header of " + path);
    ::close(fd);
}

inline std::string ReadBytes(const std::string& path, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 ||
        ::pread(fd, bytes.data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
        throw std::runtime_error("cannot read " + path);
    ::close(fd);
    return bytes;
}

// The text written since the file was created, for a ring that has not wrapped.
inline std::string RingText(const std::string& path) {
    const auto header = ReadHeader(path);
    return ReadBytes(path, tracelog::kHeaderSize,
                     static_cast<std::size_t>(header.savePoints[0].offset) - tracelog::kHeaderSize);
}

// Splits text into lines ending CR LF; a tail without CR LF becomes the last element.
inline std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        if (end == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
    return lines;
}

} // namespace quillion::test
