/*
 * Implements the frame reader over one fixed buffer. Reads land in [end_, size) and frames are cut
 * from begin_. Want moves the unread tail to the front once the free room drops below one whole
 * frame. After a bad header sets failed_, every call answers empty or bad_header.
 */
#include "transports/tcp/data_reader.h"

#include <algorithm>

namespace mvr4::server::rare {

// Only the three digits after the first byte count; the first byte is never looked at. For
// example, digits 042 announce 42 and give a body of 43 bytes.
std::optional<std::size_t> DataReader::BodySize(std::string_view header) {
    if (header.size() != kDataHeaderSize)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : header.substr(1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n > kMaxDataLength)
        return std::nullopt;
    return n + 1;
}

std::span<char> DataReader::Want() {
    if (failed_)
        return {};
    if (buffer_.size() - end_ < kLongestFrame) {
        // What is left is less than one frame: it moves to the front.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
        // Both are cleared because the move may have overwritten where the last frame lay, so
        // Frame() must not point there.
        frame_at_ = 0;
        frame_size_ = 0;
    }
    return std::span<char>(buffer_).subspan(end_);
}

DataReader::Status DataReader::Received(std::size_t count) {
    frame_size_ = 0;
    if (failed_)
        return Status::bad_header;
    // A zero or oversized count leaves end_ untouched, so no byte outside the buffer is ever
    // counted as received.
    if (count == 0 || count > buffer_.size() - end_)
        return Status::need_more;
    end_ += count;
    return Next();
}

DataReader::Status DataReader::Next() {
    frame_size_ = 0;
    if (failed_)
        return Status::bad_header;
    const std::size_t held = end_ - begin_;
    if (held < kDataHeaderSize)
        return Status::need_more;
    const auto body = BodySize(std::string_view(buffer_.data() + begin_, kDataHeaderSize));
    if (!body) {
        failed_ = true;
        return Status::bad_header;
    }
    // Header and body must both be in: digits 005 need the header plus 6 more bytes, else the
    // partial frame waits for the next read.
    if (held < kDataHeaderSize + *body)
        return Status::need_more;
    frame_at_ = begin_;
    frame_size_ = kDataHeaderSize + *body;
    begin_ += frame_size_;
    if (begin_ == end_)
        begin_ = end_ = 0; // all taken: the next read starts at the front
    return Status::frame;
}

} // namespace mvr4::server::rare
