#pragma once
// What the far end of a TCP connection took of what was sent to it: what it read (for as long
// as it reads) and what its end holds unread. One that stops reading stops taking once its
// receive buffer is full: its end then acknowledges nothing more.
#include <chrono>
#include <cstddef>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace mvr::test {

class PeerTaking {
public:
    using Clock = std::chrono::steady_clock;

    // `fd` is the peer's socket; it reads what comes for `reads_for`, then nothing.
    explicit PeerTaking(int fd, std::chrono::milliseconds reads_for = {})
        : fd_(fd), reads_until_(since_ + reads_for) {}

    // Looks again; true once the other side has ended the connection.
    bool Look() {
        const auto now = Clock::now();
        if (now < reads_until_) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                read_ += static_cast<std::size_t>(got);
        }
        int held = 0;
        ::ioctl(fd_, FIONREAD, &held);
        if (read_ + static_cast<std::size_t>(held) > taken_) {
            taken_ = read_ + static_cast<std::size_t>(held);
            last_taken_ = now;
        }
        pollfd p{fd_, 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    // When it last took a byte.
    Clock::time_point LastTaken() const { return last_taken_; }
    // How long it has been connected by `until`.
    std::chrono::milliseconds HeldFor(Clock::time_point until) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - since_);
    }

private:
    int fd_;
    const Clock::time_point since_ = Clock::now();
    Clock::time_point reads_until_;
    std::size_t read_ = 0;
    std::size_t taken_ = 0;
    Clock::time_point last_taken_ = since_;
};

} // namespace mvr::test
