#pragma once
// What one receive brought from the session's socket and the framer has not taken yet, so
// that a burst costs one receive rather than two per message. The framer takes the bytes
// as it would take them from the socket, so every framing rule stays its own; a receive
// refills the buffer only once the framer has taken everything in it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace mvr::listeners {

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(std::size_t capacity) : bytes_(capacity) {}

    bool Empty() const { return begin_ == end_; }
    // Where the next receive writes: the whole buffer, which must be empty.
    std::span<char> Space() {
        Clear();
        return bytes_;
    }
    // Accounts `n` bytes written into Space().
    void Filled(std::size_t n) { end_ = std::min(n, bytes_.size()); }
    // Moves the oldest bytes, as many as `window` takes, into it; how many moved.
    std::size_t MoveInto(std::span<char> window) {
        const std::size_t n = std::min(window.size(), end_ - begin_);
        std::memcpy(window.data(), bytes_.data() + begin_, n);
        begin_ += n;
        return n;
    }
    void Clear() { begin_ = end_ = 0; }

private:
    std::vector<char> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace mvr::listeners
