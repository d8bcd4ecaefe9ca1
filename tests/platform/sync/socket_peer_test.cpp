// What the system tells of how the peer of a stream socket takes what is sent on it: on TCP
// what it acknowledged, on a Unix socket what it has not read, to the byte.
#include "platform/sync/socket_peer.h"

#include "platform/sync/unique_fd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace mvr::sync::test {
namespace {

// Reads `n` bytes from `fd` (blocking).
void Read(int fd, std::size_t n) {
    std::vector<char> buffer(n);
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = recv(fd, buffer.data() + got, n - got, 0);
        ASSERT_GT(r, 0);
        got += static_cast<std::size_t>(r);
    }
}

// The peer's unread bytes fall with each byte it reads, within the socket's blocks, which the
// socket's own count does not show; once the peer has gone the system no longer tells.
TEST(UnixPeerTest, UnreadFallsWithEveryByteThePeerReads) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd sender(fds[0]);
    UniqueFd reader(fds[1]);
    UnixPeer peer(sender.get());
    const auto first = peer.Unread();
    if (!first)
        GTEST_SKIP() << "the system does not tell what the peer of a Unix socket read";
    EXPECT_EQ(*first, 0u);
    const std::string text(50000, 'x');
    ASSERT_EQ(send(sender.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    struct Step {
        std::size_t read;
        std::uint64_t unread;
    };
    for (const Step step : {Step{0, 50000}, Step{1000, 49000}, Step{1, 48999}, Step{48999, 0}}) {
        Read(reader.get(), step.read);
        EXPECT_EQ(peer.Unread(), std::optional<std::uint64_t>(step.unread)) << step.read;
    }
    reader.reset();
    EXPECT_EQ(peer.Unread(), std::nullopt);
}

TEST(UnixPeerTest, ASocketOfAnotherKindIsNotTold) {
    const UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(UnixPeer(tcp.get()).Unread(), std::nullopt);
    EXPECT_EQ(UnixPeer(-1).Unread(), std::nullopt);
}

// What a TCP peer acknowledged grows by what it took, whether or not it has read it; a
// socket that is not connected tells nothing.
TEST(TcpTakenTest, AcknowledgedIsWhatThePeersEndTook) {
    const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(TcpTaken(listener.get()), std::nullopt);
    const UniqueFd sender(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const UniqueFd receiver(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(receiver);
    const auto before = TcpTaken(sender.get());
    ASSERT_TRUE(before);
    EXPECT_GT(before->room.value_or(0), 0u);
    const std::string text(10000, 'x');
    ASSERT_EQ(send(sender.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const std::uint64_t all = before->acknowledged + text.size();
    std::uint64_t acknowledged = 0;
    for (int i = 0; i < 1000 && acknowledged < all; ++i) {
        acknowledged = TcpTaken(sender.get()).value_or(TcpTaking{}).acknowledged;
        if (acknowledged < all)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(acknowledged, all);
}

} // namespace
} // namespace mvr::sync::test
