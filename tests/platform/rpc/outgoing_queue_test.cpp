// The queue of what a server connection sends: in order, let go of in a loop however long a
// client that reads nothing has let it grow, and judged by what the client reads of it.
#include "platform/rpc/loop.h"
#include "platform/rpc/outgoing_queue.h"
#include "platform/rpc/running_clock.h"
#include "tests/platform/rpc/wire_caller.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mvr::rpc::detail {
namespace {

struct Sender {
    explicit Sender(int fd, kj::Duration timeout = 10 * kj::SECONDS)
        : stream(
              Loop::Get().LowLevel().wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP)),
          queue(*stream, fd, timeout) {}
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

// A message of about `bytes`.
kj::Own<SharedMessage> Message(std::size_t bytes) {
    auto message = kj::refcounted<SharedMessage>(8);
    message->message.initRoot<capnp::rpc::Message>().initAbort().setReason(std::string(bytes, 'x'));
    return message;
}

// Takes what the socket holds, at most `most` bytes, without waiting.
std::size_t ReadSome(int fd, std::size_t most) {
    std::vector<char> buffer(std::max<std::size_t>(most, 1));
    const ssize_t got = recv(fd, buffer.data(), most, MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

class TakingTest : public ::testing::Test {
protected:
    static constexpr kj::Duration kTimeout = 2 * kj::SECONDS;
    static constexpr kj::Duration kLook = 250 * kj::MILLISECONDS;

    void SetUp() override {
        if (!test::PeerReadingIsTold())
            GTEST_SKIP() << "the system does not tell what the peer of a Unix socket read";
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        Loop::Get().Run([&] {
            sender_ = LoopOwned(std::make_unique<Sender>(fds_[0], kTimeout));
            start_ = RunningNow();
        });
    }
    void TearDown() override {
        sender_.Reset();
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    // Queues a megabyte, far more than the socket holds.
    void QueueMuchMore() {
        Loop::Get().Run([&] {
            for (int i = 0; i < 16; ++i)
                sender_->queue.Push(Message(64 * 1024));
        });
    }
    // The queue's look `n` looks after the start: whether the client is overdue.
    bool LookAt(int n) {
        bool overdue = false;
        Loop::Get().Run([&] {
            const kj::TimePoint at = start_ + n * kLook;
            sender_->queue.Look(at);
            overdue = sender_->queue.Overdue(at);
        });
        return overdue;
    }

    int fds_[2] = {-1, -1};
    LoopOwned<Sender> sender_;
    kj::TimePoint start_ = kj::origin<kj::TimePoint>();
};

// A client reading 1 KB a second (a quarter of a kilobyte between two looks) takes bytes at
// every look, though the socket frees what it holds only in blocks of about 36 KiB, a block
// every half minute at that pace; one reading nothing is overdue once it has taken nothing for
// the time-out, and not before.
TEST_F(TakingTest, AClientReadingSlowlyTakesBytesAtEveryLookAndOneReadingNothingIsOverdue) {
    QueueMuchMore();
    const int timeout_looks = static_cast<int>(kTimeout / kLook);
    for (int n = 1; n <= 8 * timeout_looks; ++n) {
        ReadSome(fds_[1], 250);
        ASSERT_FALSE(LookAt(n)) << "overdue at look " << n;
    }
    const int stopped = 8 * timeout_looks;
    for (int n = stopped + 1; n < stopped + timeout_looks; ++n)
        ASSERT_FALSE(LookAt(n)) << "overdue at look " << n;
    EXPECT_TRUE(LookAt(stopped + timeout_looks + 1));
}

// A message is taken once the client has read it and everything before it, however long it
// waited behind them.
TEST_F(TakingTest, AMessageIsTakenOnceTheClientHasReadItAndAllBeforeIt) {
    QueueMuchMore();
    std::atomic<bool> taken{false};
    Loop::Get().Run([&] {
        sender_->queue.Push(Message(100));
        Loop::Get().Detach(sender_->queue.Taken(sender_->queue.Pushed()).then([&taken](bool took) {
            taken = took;
        }));
    });
    std::size_t read = 0;
    for (int n = 1; n < 2000 && !taken; ++n) {
        read += ReadSome(fds_[1], 16 * 1024);
        LookAt(n);
        Loop::Get().Run([] {}); // what the look resolved has run
    }
    ASSERT_TRUE(taken);
    EXPECT_GT(read, 16u * 64 * 1024);
    EXPECT_EQ(ReadSome(fds_[1], 64 * 1024), 0u) << "taken before the client read it all";
}

} // namespace
} // namespace mvr::rpc::detail
