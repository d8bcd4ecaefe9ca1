#pragma once
// Reassembles data frames from the bytes of the data socket: a start byte, three length
// digits n, then n + 1 body bytes. Reads go into the room Want() gives, which holds at least
// a whole frame, so one read takes a frame and whatever follows it; the frames are then
// taken one by one. The reader never writes past its buffer; a header whose length is not
// three digits from 000 to 700 stops it for good.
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

    // Where the next read goes: the buffer's free room, never less than a whole frame's
    // worth. Empty once a bad header was seen.
    std::span<char> Want();
    // `count` bytes were read into Want()'s region (0 < count <= its size); the first frame
    // they complete, as Next gives it. Counts outside that range are ignored.
    Status Received(std::size_t count);
    // The next whole frame among the bytes received: `frame` leaves it, header included, in
    // Frame() until the next call; `need_more` when the bytes end inside a frame.
    Status Next();
    std::string_view Frame() const { return {buffer_.data() + frame_at_, frame_size_}; }
    bool Failed() const { return failed_; }

    // The body size a header announces, or nothing when its digits are not three from 000
    // to 700.
    static std::optional<std::size_t> BodySize(std::string_view header);

private:
    static constexpr std::size_t kLongestFrame = kDataHeaderSize + kMaxDataBody;

    std::array<char, 4 * kLongestFrame> buffer_{};
    std::size_t begin_ = 0; // the first byte not yet taken as a frame
    std::size_t end_ = 0;   // one past the last byte received
    bool failed_ = false;
    std::size_t frame_at_ = 0;
    std::size_t frame_size_ = 0;
};

} // namespace mvr4::server::rare
