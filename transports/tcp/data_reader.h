#pragma once
// Reassembles data frames from the bytes of the data socket: a start byte, three length
// digits n, then n + 1 body bytes. Reads are made into the region Want() gives, so the
// reader never takes more than the frame it is on and never writes past its buffer; a
// header whose length is not three digits from 000 to 700 stops it for good.
#include "transports/tcp/wire_limits.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mvr4::server::rare {

class DataReader {
public:
    enum class Status { need_more, frame, bad_header };

    // Where the next read goes: at most the rest of the header or of the body. Empty once
    // a bad header was seen.
    std::span<char> Want();
    // `count` bytes were read into Want()'s region (0 < count <= its size). A frame
    // result leaves the whole frame, header included, in Frame() until the next call.
    Status Received(std::size_t count);
    std::string_view Frame() const { return {buffer_.data(), frame_size_}; }
    bool Failed() const { return failed_; }

    // The body size a header announces, or nothing when its digits are not three from 000
    // to 700.
    static std::optional<std::size_t> BodySize(std::string_view header);

private:
    std::array<char, kDataHeaderSize + kMaxDataBody> buffer_{};
    std::size_t received_ = 0;
    std::size_t wanted_ = kDataHeaderSize;
    bool in_header_ = true;
    bool failed_ = false;
    std::size_t frame_size_ = 0;
};

} // namespace mvr4::server::rare
