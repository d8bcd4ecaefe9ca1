// The queue of what a server connection sends: in order, and let go of in a loop however
// long a client that reads nothing has let it grow.
#include "platform/rpc/loop.h"
#include "platform/rpc/outgoing_queue.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace mvr::rpc::detail {
namespace {

struct Sender {
    explicit Sender(int fd)
        : stream(
              Loop::Get().LowLevel().wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP)),
          queue(*stream, fd) {}
    kj::Own<kj::AsyncIoStream> stream;
    OutgoingQueue queue;
};

// A client that takes a few messages and then nothing more, while the server queues a
// hundred thousand: they come in order, and when the connection goes the rest are let go
// of, each giving back what it was charged with.
TEST(OutgoingQueueTest, MessagesGoInOrderAndALongQueueIsLetGoOf) {
    constexpr std::uint32_t kMessages = 100000;
    constexpr std::uint32_t kTaken = 10;
    constexpr std::size_t kBytes = 100;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const timeval bound{10, 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    auto use = std::make_shared<ConnectionUse>(nullptr, kMessages * kBytes);
    std::size_t queued = 0;
    std::size_t held = 0;
    LoopOwned<Sender> sender;
    ASSERT_TRUE(Loop::Get().Run([&] {
        sender = LoopOwned(std::make_unique<Sender>(fds[0]));
        for (std::uint32_t i = 0; i < kMessages; ++i) {
            auto message = kj::refcounted<SharedMessage>(8);
            message->message.initRoot<capnp::rpc::Message>().initRelease().setId(i);
            message->held.emplace(use, kBytes);
            sender->queue.Push(kj::mv(message));
        }
        queued = sender->queue.Count();
        held = use->held;
    }));
    EXPECT_GT(queued, kMessages - 1000) << "the socket took few of them";
    for (std::uint32_t i = 0; i < kTaken; ++i) {
        capnp::StreamFdMessageReader reader(fds[1]);
        EXPECT_EQ(reader.getRoot<capnp::rpc::Message>().getRelease().getId(), i);
    }
    EXPECT_EQ(held, queued * kBytes);
    sender.Reset();
    Loop::Get().Run([&] { held = use->held; });
    EXPECT_EQ(held, 0u);
    close(fds[1]);
}

} // namespace
} // namespace mvr::rpc::detail
