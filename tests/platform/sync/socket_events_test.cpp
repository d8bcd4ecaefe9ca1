// Socket readiness with the Windows event-select meanings, on loopback.
#include "platform/sync/event.h"
#include "platform/sync/socket_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace mvr::sync {
namespace {

constexpr DWORD kBound = 5000; // no test waits longer for something that must happen

// Holds an address of either family; length tells bind and connect how much of storage is in use.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Port 0 asks the system for any free port when binding.
Address LoopbackAddress(int family, std::uint16_t port) {
    Address a;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

// Reads the bound port from getsockname in host byte order, choosing the structure by the family
// it reports.
std::uint16_t PortOf(SOCKET s) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Waits for the object and reports and clears its socket's events.
NetworkEvents WaitEvents(SocketEvents& events, DWORD timeout = kBound) {
    // A time-out or failure gives an empty NetworkEvents, so a caller that expected an event sees
    // events equal to 0.
    if (WaitForSingle(events, timeout) != WAIT_OBJECT_0)
        return {};
    return events.Enum();
}

// Each test runs once per address family; the IPv6 run is skipped where the system has no IPv6
// socket or loopback address.
class Loopback : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        family_ = GetParam();
        auto opened = OpenSocket(family_);
        if (!opened.ok() && family_ == AF_INET6)
            GTEST_SKIP() << "no IPv6";
        ASSERT_TRUE(opened.ok());
        listener_.reset(opened.value);
        const Address any = LoopbackAddress(family_, 0);
        if (::bind(listener_.get(), any.get(), any.length) != 0 && family_ == AF_INET6)
            GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_EQ(Listen(listener_.get(), 4), 0);
        // The listener's object is selected for FD_ACCEPT before any client connects, so the first
        // connection is reported.
        ASSERT_EQ(listen_events_.Select(listener_.get(), FD_ACCEPT), 0);
    }

    // A client connected to the listener and the server's end, both selected.
    void Connect(long client_mask, long server_mask) {
        auto opened = OpenSocket(family_);
        ASSERT_TRUE(opened.ok());
        client_.reset(opened.value);
        // The client is selected before connect so that FD_CONNECT and the first FD_WRITE can be
        // reported to it.
        ASSERT_EQ(client_events_.Select(client_.get(), client_mask), 0);
        const Address to = LoopbackAddress(family_, PortOf(listener_.get()));
        const int rc = ::mvr::sync::Connect(client_.get(), to.get(), to.length);
        // A non-blocking connect may finish at once or return WSAEWOULDBLOCK while it is in
        // progress.
        ASSERT_TRUE(rc == 0 || rc == WSAEWOULDBLOCK) << rc;

        const auto accept = WaitEvents(listen_events_);
        ASSERT_TRUE(accept.Has(FD_ACCEPT));
        EXPECT_EQ(accept.Error(FD_ACCEPT_BIT), 0);
        auto accepted = Accept(listener_.get());
        ASSERT_TRUE(accepted.ok()) << accepted.error;
        server_.reset(accepted.value);
        // The accepted socket is selected with server_mask only after Accept has returned it.
        ASSERT_EQ(server_events_.Select(server_.get(), server_mask), 0);
    }

    // Checks that a single Send took the whole text; the short texts used here fit the send
    // buffer.
    void SendAll(SOCKET s, const std::string& text) {
        ASSERT_EQ(Send(s, text.data(), static_cast<int>(text.size())).value,
                  static_cast<int>(text.size()));
    }

    int family_ = AF_INET;
    UniqueSocket listener_;
    UniqueSocket client_;
    UniqueSocket server_;
    SocketEvents listen_events_;
    SocketEvents client_events_;
    SocketEvents server_events_;
};

TEST_P(Loopback, AcceptComesOncePerAcceptCall) {
    Connect(FD_CLOSE, FD_CLOSE);
    // Connect already took the one FD_ACCEPT, so with no new connection the object stays
    // unsignalled.
    EXPECT_EQ(WaitForSingle(listen_events_, 0), WAIT_TIMEOUT);

    // Two pending connections: FD_ACCEPT again only after Accept.
    UniqueSocket second(OpenSocket(family_).value);
    UniqueSocket third(OpenSocket(family_).value);
    const Address to = LoopbackAddress(family_, PortOf(listener_.get()));
    ::mvr::sync::Connect(second.get(), to.get(), to.length);
    ::mvr::sync::Connect(third.get(), to.get(), to.length);
    EXPECT_TRUE(WaitEvents(listen_events_).Has(FD_ACCEPT));
    // Enum also cleared the events: a second call right after reports none, although a connection
    // is still pending.
    EXPECT_EQ(listen_events_.Enum().events, 0);
    UniqueSocket a(Accept(listener_.get()).value);
    ASSERT_TRUE(a);
    // Accepting one of the two pending connections re-arms FD_ACCEPT for the one that is left.
    EXPECT_TRUE(WaitEvents(listen_events_).Has(FD_ACCEPT));
    UniqueSocket b(Accept(listener_.get()).value);
    ASSERT_TRUE(b);
    EXPECT_EQ(WaitForSingle(listen_events_, 0), WAIT_TIMEOUT);
    // With the backlog empty, Accept fails with WSAEWOULDBLOCK and no FD_ACCEPT follows.
    EXPECT_EQ(Accept(listener_.get()).error, WSAEWOULDBLOCK);
}

TEST_P(Loopback, ConnectReportsOnceThenWriteOnce) {
    Connect(FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE, FD_WRITE | FD_READ | FD_CLOSE);
    // FD_CONNECT and FD_WRITE may come in one report or two.
    long seen = 0;
    // Loops until both bits have been seen, each wait adding whatever one report carried.
    while ((seen & (FD_CONNECT | FD_WRITE)) != (FD_CONNECT | FD_WRITE)) {
        const auto ne = WaitEvents(client_events_);
        ASSERT_NE(ne.events, 0) << "seen " << seen;
        if (ne.Has(FD_CONNECT)) {
            EXPECT_EQ(ne.Error(FD_CONNECT_BIT), 0);
        }
        seen |= ne.events;
    }
    EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "each comes once";

    // The accepted socket reports FD_WRITE once as well.
    EXPECT_EQ(WaitEvents(server_events_).events, FD_WRITE);
    EXPECT_EQ(WaitForSingle(server_events_, 0), WAIT_TIMEOUT);

    // Successful sends do not bring FD_WRITE back.
    SendAll(client_.get(), "ping");
    // Enum here does not wait; a send that took all it was given leaves FD_WRITE off.
    EXPECT_EQ(client_events_.Enum().events & FD_WRITE, 0);
}

TEST_P(Loopback, ReadWhileDataRemainsThenGracefulClose) {
    Connect(FD_READ | FD_CLOSE, FD_READ | FD_CLOSE);
    SendAll(server_.get(), "abcdef");
    // Shutting down the server's writing side sends end of stream after the six bytes.
    ASSERT_EQ(::shutdown(server_.get(), SHUT_WR), 0);

    // Data is there: FD_READ, and no FD_CLOSE while it remains unread.
    auto ne = WaitEvents(client_events_);
    EXPECT_EQ(ne.events, FD_READ);
    EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "not again before a Recv";

    char buffer[16];
    ASSERT_EQ(Recv(client_.get(), buffer, 2).value, 2);
    ne = WaitEvents(client_events_);
    // A Recv that leaves data behind re-arms FD_READ: taking 2 of 6 bytes leaves 4.
    EXPECT_EQ(ne.events, FD_READ) << "the Recv left data behind";

    ASSERT_EQ(Recv(client_.get(), buffer, sizeof buffer).value, 4);
    ne = WaitEvents(client_events_);
    // Only after the last 4 bytes are read does the end of stream show as FD_CLOSE, with error 0
    // for a graceful close.
    EXPECT_EQ(ne.events, FD_CLOSE);
    EXPECT_EQ(ne.Error(FD_CLOSE_BIT), 0);
    EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "FD_CLOSE comes once";
    // Recv returning 0 marks the end of stream.
    EXPECT_EQ(Recv(client_.get(), buffer, sizeof buffer).value, 0);
}

struct CloseCase {
    const char* name;
    bool reset;            // the peer aborts (linger 0) instead of closing gracefully
    bool data_left_unread; // the client has data it has not read
    bool send_first;       // the client sends (and fails) before it looks at its events
    // first_events is what the first report must hold, and close_error the error that FD_CLOSE
    // must carry.
    long first_events;
    int close_error;
};

// Prepares the close for the case and closes the server end. It then checks the first report, and
// when that report was FD_READ it reads the three bytes and expects FD_CLOSE next.
void CheckClose(const CloseCase& c, SocketEvents& events, SOCKET client, UniqueSocket& server) {
    if (c.data_left_unread) {
        ASSERT_EQ(Send(server.get(), "xyz", 3).value, 3);
    }
    if (c.reset) {
        // SO_LINGER on with a time of 0 makes close send a reset instead of ending gracefully.
        const linger abort_close{1, 0};
        ASSERT_EQ(
            ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    }
    server.reset();
    if (c.send_first) {
        // Once the reset is in, a send fails with it and takes the socket's pending error.
        pollfd hang_up{client, POLLRDHUP, 0};
        // Waits for POLLRDHUP so that the peer's reset has arrived before the send is tried.
        ASSERT_EQ(::poll(&hang_up, 1, static_cast<int>(kBound)), 1);
        const auto sent = Send(client, "late", 4);
        EXPECT_TRUE(sent.error == WSAECONNRESET) << sent.error;
    }

    auto ne = WaitEvents(events);
    EXPECT_EQ(ne.events, c.first_events);
    if (!ne.Has(FD_CLOSE)) {
        char buffer[8];
        EXPECT_EQ(Recv(client, buffer, sizeof buffer).value, 3);
        ne = WaitEvents(events);
        EXPECT_EQ(ne.events, FD_CLOSE);
    }
    EXPECT_EQ(ne.Error(FD_CLOSE_BIT), c.close_error);
}

// graceful_after_data shows FD_CLOSE held back behind unread data; after a reset, unread data is
// dropped and FD_CLOSE comes at once with WSAECONNRESET, even when a send has already met the
// error.
const CloseCase kCloseCases[] = {
    {"graceful", false, false, false, FD_CLOSE, 0},
    {"graceful_after_data", false, true, false, FD_READ, 0},
    {"reset", true, false, false, FD_CLOSE, WSAECONNRESET},
    {"reset_drops_data", true, true, false, FD_CLOSE, WSAECONNRESET},
    {"reset_seen_by_send", true, false, true, FD_CLOSE, WSAECONNRESET},
};

TEST_P(Loopback, PeerCloseTable) {
    for (const auto& c : kCloseCases) {
        SCOPED_TRACE(c.name);
        // Each row connects afresh; CheckClose closes the server end and the loop closes the
        // client.
        Connect(FD_READ | FD_CLOSE, FD_CLOSE);
        CheckClose(c, client_events_, client_.get(), server_);
        client_.reset();
    }
}

// An owner that does not select FD_READ never drains what is left unread: a graceful close
// is reported to it at once, and what came before the close can still be read.
TEST_P(Loopback, ACloseIsReportedWhateverIsLeftUnreadToAnOwnerThatDoesNotRead) {
    for (const bool read_first : {false, true}) {
        SCOPED_TRACE(read_first ? "stopped reading" : "never read");
        Connect(read_first ? FD_READ | FD_CLOSE : FD_CLOSE, FD_CLOSE);
        SendAll(server_.get(), "abcdef");
        char buffer[16];
        if (read_first) {
            ASSERT_EQ(WaitEvents(client_events_).events, FD_READ);
            ASSERT_EQ(Recv(client_.get(), buffer, 2).value, 2);
            // Selecting again without FD_READ stops read reports, leaving 4 of the 6 bytes unread.
            ASSERT_EQ(client_events_.Select(client_.get(), FD_CLOSE), 0);
        }
        server_.reset();
        const auto ne = WaitEvents(client_events_);
        EXPECT_EQ(ne.events, FD_CLOSE);
        EXPECT_EQ(ne.Error(FD_CLOSE_BIT), 0);
        EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "FD_CLOSE comes once";
        // The unread bytes stay readable after FD_CLOSE: 6 when nothing was read, 4 after the
        // 2-byte Recv.
        EXPECT_EQ(Recv(client_.get(), buffer, sizeof buffer).value, read_first ? 4 : 6);
        client_.reset();
    }
}

TEST_P(Loopback, ConnectRefused) {
    // A port with nothing listening: take one and let it go.
    UniqueSocket probe(OpenSocket(family_).value);
    const Address any = LoopbackAddress(family_, 0);
    ASSERT_EQ(::bind(probe.get(), any.get(), any.length), 0);
    const Address to = LoopbackAddress(family_, PortOf(probe.get()));
    probe.reset();

    UniqueSocket client(OpenSocket(family_).value);
    SocketEvents events;
    ASSERT_EQ(events.Select(client.get(), FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE), 0);
    const int rc = ::mvr::sync::Connect(client.get(), to.get(), to.length);
    // Loopback may refuse the connect before it returns; then no event is due and the test ends
    // here.
    if (rc == WSAECONNREFUSED)
        return; // refused at once: no FD_CONNECT, as on Windows
    ASSERT_EQ(rc, WSAEWOULDBLOCK);
    const auto ne = WaitEvents(events);
    EXPECT_EQ(ne.events, FD_CONNECT) << "no FD_WRITE or FD_CLOSE for a connection never made";
    EXPECT_EQ(ne.Error(FD_CONNECT_BIT), WSAECONNREFUSED);
    EXPECT_EQ(WaitForSingle(events, 0), WAIT_TIMEOUT);
}

// How a sender finds the buffer full: a send that fails with WSAEWOULDBLOCK, or one that
// takes only part of what it was given.
struct FillCase {
    const char* name;
    bool until_would_block;
};

TEST_P(Loopback, WriteComesBackWhenAFullBufferDrains) {
    // Fills the client's buffer in two ways: 8 KiB sends until one would block, or 4 MiB sends
    // until one is only partly taken.
    for (const FillCase c : {FillCase{"would_block", true}, FillCase{"short_send", false}}) {
        SCOPED_TRACE(c.name);
        Connect(FD_WRITE | FD_CLOSE, FD_READ | FD_CLOSE);
        ASSERT_EQ(WaitEvents(client_events_).events, FD_WRITE);
        // Small buffers make the fill quick; these setsockopt results are not checked, and the
        // system may adjust the sizes it keeps.
        const int small = 4096;
        ::setsockopt(client_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(server_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

        const std::vector<char> block(c.until_would_block ? 8192 : 4 << 20, 'x');
        const int size = static_cast<int>(block.size());
        SocketResult r;
        // Capped at 100000 sends, so a buffer that never fills still ends the loop.
        for (int i = 0; i < 100000; ++i) {
            r = Send(client_.get(), block.data(), size);
            if (!r.ok() || (!c.until_would_block && r.value < size))
                break;
        }
        if (c.until_would_block) {
            ASSERT_EQ(r.error, WSAEWOULDBLOCK);
        } else {
            ASSERT_TRUE(r.ok());
            ASSERT_LT(r.value, size);
        }
        // The server reads; room comes back and with it FD_WRITE (at once when loopback has
        // already moved the data on).
        std::vector<char> buffer(65536);
        NetworkEvents ne;
        // Each round drains the server and then waits 10 ms for FD_WRITE, for up to 1000 rounds,
        // since loopback may move data on in steps.
        for (int round = 0; round < 1000 && ne.events == 0; ++round) {
            for (;;) {
                const auto got =
                    Recv(server_.get(), buffer.data(), static_cast<int>(buffer.size()));
                if (!got.ok() || got.value == 0)
                    break;
            }
            if (WaitForSingle(client_events_, 10) == WAIT_OBJECT_0)
                ne = client_events_.Enum();
        }
        EXPECT_EQ(ne.events, FD_WRITE);
        EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "once";
        // Both ends are closed so the next case connects afresh.
        client_.reset();
        server_.reset();
    }
}

// What the receiver has not acknowledged stays with the sender: all that its full buffer
// left out while it reads nothing, none once it has read everything.
TEST_P(Loopback, UnacknowledgedBytesAreWhatThePeerHasNotTaken) {
    Connect(FD_WRITE | FD_CLOSE, FD_READ | FD_CLOSE);
    const std::string text(1024 * 1024, 'x');
    // One 1 MiB send; sent.value is how much of it the non-blocking send accepted.
    const SocketResult sent = Send(client_.get(), text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(sent.ok());
    const auto held = [&] {
        int bytes = 0;
        ::ioctl(server_.get(), FIONREAD, &bytes);
        return bytes;
    };
    // The receiver's end takes what its buffer holds; the sender knows of the rest.
    int unacknowledged = 0;
    // Polls for up to about five seconds until every byte sent is either unacknowledged at the
    // sender or queued at the receiver.
    for (int i = 0; i < 500; ++i) {
        unacknowledged = UnacknowledgedBytes(client_.get()).value;
        if (unacknowledged + held() == sent.value && unacknowledged > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(unacknowledged, 0);
    EXPECT_EQ(unacknowledged + held(), sent.value);

    std::vector<char> buffer(65536);
    int read = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads for up to 30 seconds; a failed Recv sleeps 1 ms before the next try.
    while (read < sent.value && std::chrono::steady_clock::now() < until) {
        const auto got = Recv(server_.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (got.ok())
            read += got.value;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(read, sent.value);
    // Once all the data is read, the unacknowledged count must drop to 0 within about five
    // seconds.
    for (int i = 0; i < 500 && UnacknowledgedBytes(client_.get()).value != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(UnacknowledgedBytes(client_.get()).value, 0);

    // A listening socket gives WSAEINVAL and an invalid descriptor gives WSAENOTSOCK.
    EXPECT_EQ(UnacknowledgedBytes(listener_.get()).error, WSAEINVAL);
    EXPECT_EQ(UnacknowledgedBytes(-1).error, WSAENOTSOCK);
}

// The window the receiver advertises is the room it has: some at first, none once its
// buffer is full of what it does not read, some again once it has read.
TEST_P(Loopback, PeerWindowIsTheRoomTheReceiverAdvertises) {
    Connect(FD_WRITE | FD_CLOSE, FD_READ | FD_CLOSE);
    const auto window = [&] { return PeerWindow(client_.get()); };
    // Retries a condition every 10 ms for about ten seconds and returns its last result.
    const auto eventually = [](const std::function<bool()>& holds) {
        for (int i = 0; i < 1000 && !holds(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return holds();
    };
    ASSERT_TRUE(window().ok()) << window().error;
    EXPECT_GT(window().value, 0);

    const std::string text(1024 * 1024, 'x');
    const SocketResult sent = Send(client_.get(), text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(sent.ok());
    // The 1 MiB send fills the receiver's buffer, so the window it advertises reaches 0.
    EXPECT_TRUE(eventually([&] { return window().value == 0; })) << window().value;

    std::vector<char> buffer(65536);
    // Reads everything the server has and holds only once the sender has nothing left
    // unacknowledged.
    const auto drained = [&] {
        while (Recv(server_.get(), buffer.data(), static_cast<int>(buffer.size())).ok()) {
        }
        return UnacknowledgedBytes(client_.get()).value == 0;
    };
    ASSERT_TRUE(eventually(drained));
    EXPECT_TRUE(eventually([&] { return window().value > 0; }));

    // A listener has no peer, so it gives WSAENOTCONN.
    EXPECT_EQ(PeerWindow(listener_.get()).error, WSAENOTCONN);
    EXPECT_EQ(PeerWindow(-1).error, WSAENOTSOCK);
}

// A closed window is probed, and what is lost sent again, at most the limit apart: the system
// keeps the limit asked for within the range it allows.
TEST_P(Loopback, RetransmitWaitIsLimitedAsAsked) {
    Connect(FD_WRITE | FD_CLOSE, FD_READ | FD_CLOSE);
    using std::chrono::milliseconds;
    const int first = LimitRetransmitWait(client_.get(), milliseconds(1000));
    // Systems without the option report WSAENOPROTOOPT, and the test is then skipped.
    if (first == WSAENOPROTOOPT)
        GTEST_SKIP() << "this system has no limit of its retransmission wait";
    ASSERT_EQ(first, 0);
    constexpr int kRetransmitWaitMost = 44;
    const auto limit = [&] {
        int value = 0;
        socklen_t length = sizeof(value);
        ::getsockopt(client_.get(), IPPROTO_TCP, kRetransmitWaitMost, &value, &length);
        return value;
    };
    EXPECT_EQ(limit(), 1000);
    struct Case {
        milliseconds asked;
        int error;
        int kept;
    };
    // 2500 ms is accepted; 999 ms and 120001 ms are out of range and refused with WSAEINVAL,
    // leaving 2500 in place; 120000 ms is accepted.
    for (const Case& c :
         {Case{milliseconds(2500), 0, 2500}, Case{milliseconds(999), WSAEINVAL, 2500},
          Case{milliseconds(120001), WSAEINVAL, 2500}, Case{milliseconds(120000), 0, 120000}}) {
        EXPECT_EQ(LimitRetransmitWait(client_.get(), c.asked), c.error) << c.asked.count();
        EXPECT_EQ(limit(), c.kept) << c.asked.count();
    }
    EXPECT_EQ(LimitRetransmitWait(-1, milliseconds(1000)), WSAENOTSOCK);
}

TEST_P(Loopback, SelectReplacesTheEarlierSelection) {
    Connect(FD_READ | FD_CLOSE, FD_CLOSE);
    SocketEvents write_events;
    // A second SocketEvents selecting the same socket takes it from client_events_, which then
    // gets no FD_READ for the data sent next.
    ASSERT_EQ(write_events.Select(client_.get(), FD_WRITE), 0);
    SendAll(server_.get(), "data");
    EXPECT_EQ(WaitForSingle(client_events_, 50), WAIT_TIMEOUT)
        << "the first object lost the socket";
    // Selecting again with the first object takes the socket back and reports the data already
    // waiting.
    ASSERT_EQ(client_events_.Select(client_.get(), FD_READ | FD_CLOSE), 0);
    EXPECT_EQ(WaitEvents(client_events_).events, FD_READ);
}

TEST_P(Loopback, NetworkThreadWaitsWithItsStopEvent) {
    Connect(FD_READ | FD_CLOSE, FD_CLOSE);
    Event stop(ResetMode::manual);
    DWORD result = WAIT_FAILED;
    NetworkEvents ne;
    std::jthread network([&] {
        // The stop event comes first, so WAIT_OBJECT_0 + 1 means the socket's object woke the
        // thread.
        Waitable* const objects[] = {&stop, &client_events_};
        result = WaitForMultiple(objects, kBound);
        if (result == WAIT_OBJECT_0 + 1)
            ne = client_events_.Enum();
    });
    SendAll(server_.get(), "hello");
    network.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(ne.events, FD_READ);

    std::jthread stopped([&] {
        Waitable* const objects[] = {&stop, &client_events_};
        result = WaitForMultiple(objects, INFINITE); // the stop event bounds it
    });
    // The five bytes of hello are still unread and FD_READ is not reported again before a Recv, so
    // only the stop event can end the INFINITE wait.
    stop.Set();
    stopped.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST_P(Loopback, ReadComesForNewDataOnlyOnceAllWasRead) {
    Connect(FD_READ | FD_CLOSE, FD_CLOSE);
    for (const std::string text : {"first", "second, longer"}) {
        SCOPED_TRACE(text);
        SendAll(server_.get(), text);
        // A wait of 0 checks the state without blocking.
        EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_OBJECT_0) << "a wait of 0 looks";
        EXPECT_EQ(client_events_.Enum().events, FD_READ);
        char buffer[64];
        ASSERT_EQ(Recv(client_.get(), buffer, sizeof buffer).value, static_cast<int>(text.size()));
        // Reading everything leaves nothing to report until new data arrives.
        EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT) << "all was read";
        EXPECT_EQ(client_events_.Enum().events, 0);
    }
}

// A change made by another thread while the network thread is blocked in its wait: the
// waiter sees it without its time-out.
struct BlockedWaiterCase {
    const char* name;
    long mask;          // the client's selection while the waiter blocks
    bool read_first;    // FD_READ was reported before the waiter blocks
    long change_select; // the selection another thread makes (0: none)
    bool recv_part;     // another thread reads part of what is there
};

TEST_P(Loopback, BlockedWaiterSeesOtherThreadsChanges) {
    // A partial Recv on another thread re-arms FD_READ, a Select that adds FD_READ reports data
    // already waiting, and selecting again re-checks and reports data still unread.
    constexpr BlockedWaiterCase cases[] = {
        {"recv_reenables_read", FD_READ | FD_CLOSE, true, 0, true},
        {"select_adds_read", FD_CLOSE, false, FD_READ | FD_CLOSE, false},
        {"select_again_rechecks_read", FD_READ | FD_CLOSE, true, FD_READ | FD_CLOSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(c.mask, FD_CLOSE);
        SendAll(server_.get(), "abcdef");
        if (c.read_first) {
            ASSERT_EQ(WaitEvents(client_events_).events, FD_READ);
        }
        NetworkEvents seen;
        std::jthread waiter([&] { seen = WaitEvents(client_events_); });
        // 50 ms gives the waiter time to enter its wait before the change is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it block
        if (c.change_select != 0) {
            ASSERT_EQ(client_events_.Select(client_.get(), c.change_select), 0);
        }
        if (c.recv_part) {
            char buffer[2];
            ASSERT_EQ(Recv(client_.get(), buffer, sizeof buffer).value, 2);
        }
        waiter.join();
        EXPECT_EQ(seen.events, FD_READ);
        client_.reset();
        server_.reset();
    }
}

TEST_P(Loopback, ClosedSocketSignalsNothing) {
    Connect(FD_READ | FD_CLOSE, FD_CLOSE);
    const SOCKET s = client_.get();
    SendAll(server_.get(), "data");
    // Closing the client leaves s as a closed descriptor number; its object must stay unsignalled,
    // and enumerating it gives WSAENOTSOCK.
    client_.reset();
    EXPECT_EQ(WaitForSingle(client_events_, 0), WAIT_TIMEOUT);
    int error = 0;
    EXPECT_EQ(EnumNetworkEvents(s, &error).events, 0);
    EXPECT_EQ(error, WSAENOTSOCK);
}

// Names the two instances IPv4 and IPv6 in the test output.
INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(SocketEvents, RejectsUnknownBitsAndNonSockets) {
    SocketEvents events;
    auto s = OpenSocket(AF_INET);
    ASSERT_TRUE(s.ok());
    UniqueSocket owner(s.value);
    // A bit outside the known FD_ set is refused with WSAEINVAL, and OpenSocket accepts only the
    // IP families.
    EXPECT_EQ(events.Select(s.value, 0x4000), WSAEINVAL);
    EXPECT_EQ(events.Select(-1, FD_READ), WSAENOTSOCK);
    EXPECT_EQ(OpenSocket(AF_UNIX).error, WSAEAFNOSUPPORT);
}

struct ErrnoCase {
    int err;
    int wsa;
};

// EPIPE maps to WSAECONNRESET and EBADF to WSAENOTSOCK; an errno with no mapping, such as EDOM,
// gives WSASYSCALLFAILURE.
TEST(WsaErrorFromErrno, Table) {
    constexpr ErrnoCase cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEINPROGRESS},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ECONNABORTED, WSAECONNABORTED},
        {ENOBUFS, WSAENOBUFS},
        {ENOTSOCK, WSAENOTSOCK},
        {EBADF, WSAENOTSOCK},
        {EADDRINUSE, WSAEADDRINUSE},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENOTCONN, WSAENOTCONN},
        {EDOM, WSASYSCALLFAILURE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WsaErrorFromErrno(c.err), c.wsa) << std::strerror(c.err);
    // The constants must equal the Windows Sockets values, so codes compared as plain numbers
    // agree.
    EXPECT_EQ(WSAEWOULDBLOCK, 10035);
    EXPECT_EQ(WSAECONNRESET, 10054);
    EXPECT_EQ(WSAECONNABORTED, 10053);
    EXPECT_EQ(WSAECONNREFUSED, 10061);
}

} // namespace
} // namespace mvr::sync
