#pragma once
// A blocking TCP socket of the test peer whose every call has a bound.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::peers {

inline constexpr int kPeerWaitMs = 20000;

class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : fd_(fd) {}
    ~PeerSocket() { Close(); }
    PeerSocket(PeerSocket&& other) noexcept;
    PeerSocket& operator=(PeerSocket&& other) noexcept;

    // A connection to 127.0.0.1:port made from `from` (any port).
    static std::optional<PeerSocket> ConnectTo(std::uint16_t port, const char* from = "127.0.0.1",
                                               int wait_ms = kPeerWaitMs);

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool SendAll(std::string_view bytes, int wait_ms = kPeerWaitMs);
    // Exactly `count` bytes, or nothing when the bound passes or the line ends first.
    std::optional<std::string> ReadExactly(std::size_t count, int wait_ms = kPeerWaitMs);
    // Whether the other side ended the connection (end of stream or reset) within the bound;
    // bytes still arriving are read and dropped.
    bool WaitClosedByPeer(int wait_ms = kPeerWaitMs);
    // Whether nothing arrives within `wait_ms` (the line stays open and quiet).
    bool QuietFor(int wait_ms);
    void Close();
    // Closes with a reset instead of an orderly end.
    void Reset();

private:
    int fd_ = -1;
};

// A loopback port that nothing listens on right now.
std::uint16_t FreePort();

} // namespace mvr::peers
