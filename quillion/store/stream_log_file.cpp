#include "quillion/store/stream_log_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillion {

StreamLogFile::StreamLogFile(std::string path, std::shared_ptr<StoreReporter> reporter)
    : path_(std::move(path)), reporter_(reporter ? std::move(reporter) : NullStoreReporter()),
      buffer_(kInitialCapacity) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        reporter_->Report(StoreSeverity::trace,
                          fmt::format("Data log {}: cannot open it for reading ({}); it reads "
                                      "as empty",
                                      path_, std::system_category().message(errno)));
    }
}

StreamLogFile::~StreamLogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::uint32_t StreamLogFile::BufferCapacity() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(buffer_.size());
}

bool StreamLogFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // an error or the end of the file
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The payload length of a whole, well-framed record at `offset`, or kNoRecord.
std::uint32_t StreamLogFile::ValidLengthLocked(std::uint64_t offset) {
    if (fd_ < 0 || offset >= kNoRecord) {
        return kNoRecord;
    }
    std::uint8_t head[kPayloadOffset];
    if (!ReadAt(offset, head)) {
        return kNoRecord;
    }
    const auto length = frame::Get<std::uint32_t>(head);
    if (length == 0 || head[4] != kOpenMark) {
        return kNoRecord;
    }
    std::uint8_t close = 0;
    if (!ReadAt(offset + kPayloadOffset + length, {&close, 1}) || close != kCloseMark) {
        return kNoRecord;
    }
    if (offset + length + kFrameOverhead > kNoRecord) {
        return kNoRecord; // offsets are 32-bit
    }
    return length;
}

std::uint32_t StreamLogFile::FirstRecord() {
    std::lock_guard lock(mutex_);
    return ValidLengthLocked(0) == kNoRecord ? kNoRecord : 0;
}

std::uint32_t StreamLogFile::NextRecord(std::uint32_t offset) {
    if (offset == kNoRecord) {
        return kNoRecord;
    }
    std::lock_guard lock(mutex_);
    const std::uint32_t length = ValidLengthLocked(offset);
    if (length == kNoRecord) {
        return kNoRecord;
    }
    const std::uint64_t next = std::uint64_t{offset} + length + kFrameOverhead;
    return ValidLengthLocked(next) == kNoRecord ? kNoRecord : static_cast<std::uint32_t>(next);
}

std::optional<std::span<const std::uint8_t>> StreamLogFile::LoadLocked(std::uint64_t offset) {
    if (fd_ < 0 || offset >= kNoRecord) {
        return std::nullopt;
    }
    std::uint8_t word[4];
    if (!ReadAt(offset, word)) {
        return std::nullopt;
    }
    const auto length = frame::Get<std::uint32_t>(word);
    struct stat st {};
    if (length == 0 || ::fstat(fd_, &st) != 0 ||
        offset + length + kFrameOverhead > static_cast<std::uint64_t>(st.st_size)) {
        return std::nullopt;
    }
    // The payload and both marks; the buffer grows to twice what is needed, in whole
    // 512-byte blocks.
    const std::uint64_t needed = std::uint64_t{length} + 2;
    if (needed > buffer_.size()) {
        buffer_.assign((2 * needed / 512 + 1) * 512, 0);
    }
    const std::span<std::uint8_t> framed(buffer_.data(), needed);
    if (!ReadAt(offset + 4, framed) || framed.front() != kOpenMark || framed.back() != kCloseMark) {
        return std::nullopt;
    }
    return framed.subspan(1, length);
}

} // namespace quillion
