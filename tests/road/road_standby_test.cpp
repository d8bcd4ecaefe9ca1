// The replication port of a real primary gateway, reached by peers that are not the real
// standby's current version: at the standby's address, one that announces nothing whole
// and one that announces itself and then reads nothing (neither must keep the real standby
// out), and one that announces only a count, as a standby of the previous version does, to
// a primary started again on a damaged log.
#include "platform/sync/unique_fd.h"
#include "quillion/store/data_log.h"
#include "tests/road/road_recovery_fixture.h"
#include "tests/road/road_rig.h"
#include "tests/support/binaries.h"
#include "tests/support/peer_taking.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>

namespace mvr::road {
namespace {

// How long the real standby may take to be linked once the peer no longer holds the port:
// the primary's link time-out (5 s on the road) and the standby's retries, with room.
constexpr auto kLinkPatience = std::chrono::seconds(60);

// A connection from the standby's address (127.0.0.1) to the primary's replication port;
// empty when refused. `before` may set options on the socket before it connects.
UniqueFd ConnectToStandbyPort(std::uint16_t port, void (*before)(int) = nullptr) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s && before)
        before(s.get());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return UniqueFd();
    return s;
}

bool SendAll(const UniqueFd& s, std::string_view bytes) {
    return ::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string CountBytes(std::uint32_t count) {
    return {static_cast<char>(count), static_cast<char>(count >> 8), static_cast<char>(count >> 16),
            static_cast<char>(count >> 24)};
}

// The whole announcement of a standby of this version that holds no record: its count, the
// mark of a place and the place of no record (offset and size, then the content's mark).
std::string EmptyStandbyAnnouncement() {
    return CountBytes(0) + "PLC1" + CountBytes(0xFFFFFFFF) + CountBytes(0) + std::string(8, '\0');
}

// How many times `text` stands in `log`.
std::size_t Occurrences(const std::string& log, std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// The primary holds one connection on its replication port (it listens only while it holds
// none): a new connection is refused.
bool PortIsHeld(std::uint16_t port) {
    return test::WaitFor([&] {
        if (!ConnectToStandbyPort(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    });
}

// Waits (bounded) until the standby's data log holds at least `records` records.
bool StandbyHolds(const RoadRig& rig, std::size_t records) {
    const auto until = std::chrono::steady_clock::now() + kLinkPatience;
    do {
        const auto logs = rig.DataLogs("standby");
        if (!logs.empty() && ReadDataLog(logs.front()).size() >= records)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The standby holds every record of the primary's data log, each at the primary's place.
::testing::AssertionResult StandbyHoldsThePrimarysRecords(const RoadRig& rig) {
    const auto primary = ReadDataLog(rig.DataLogs("primary").front());
    if (!StandbyHolds(rig, primary.size()))
        return ::testing::AssertionFailure() << "the standby lacks records of " << primary.size();
    const auto standby = ReadDataLog(rig.DataLogs("standby").front());
    for (std::size_t i = 0; i < primary.size(); ++i)
        if (standby[i].offset != primary[i].offset || !(standby[i].message == primary[i].message))
            return ::testing::AssertionFailure() << "record " << i << " differs";
    return ::testing::AssertionSuccess();
}

// What the primary reports when it drops a peer that took nothing for its time-out.
constexpr std::string_view kDropped =
    "The standby at 127.0.0.1 took no byte of what was sent to it for 5000 ms; the connection "
    "is closed and the link listens again";

using RoadStandbyTest = RoadRecoveryTest;

// A peer at the standby's address that sends one byte of its count and then nothing holds
// the primary's one replication connection only until the link's time-out: the real
// standby, started meanwhile, is linked then and takes every record.
TEST_F(RoadStandbyTest, APeerThatSendsOneByteKeepsTheStandbyOutOnlyUntilTheLinksTimeOut) {
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 20));
    const std::uint16_t port = rig_->Settings().ports.backup;
    const UniqueFd holder = ConnectToStandbyPort(port);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(SendAll(holder, "\x01"));
    ASSERT_TRUE(PortIsHeld(port)) << rig_->Story();

    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
    const std::size_t records = ReadDataLog(rig_->DataLogs("primary").front()).size();
    EXPECT_TRUE(StandbyHolds(*rig_, records)) << rig_->Story();
    EXPECT_TRUE(rig_->Primary()->Logs("The standby at 127.0.0.1 sent only 1 of the 4 bytes of "
                                      "its count within 5000 ms of its connection"))
        << rig_->Story();
}

// A peer at the standby's address that announces itself as an empty standby and then reads
// nothing (with the smallest buffers it can ask for) holds the primary's one replication
// connection only until the link's time-out once what the primary sends it fills them: the
// records it is owed then wait in the link's queue until the queue refuses more. The primary
// drops it, says so once, and the real standby, started meanwhile, is linked and takes every
// record, those stored while the peer held the link among them, in the primary's places.
TEST_F(RoadStandbyTest, APeerThatReadsNothingKeepsTheStandbyOutOnlyUntilTheLinksTimeOut) {
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    // Two records of about 330 bytes an order: more than the peer's buffers and the link's
    // queue of 4096 frames hold.
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 2500));
    const std::uint16_t port = rig_->Settings().ports.backup;
    const UniqueFd holder = ConnectToStandbyPort(port, [](int s) {
        const int smallest = 1;
        const int segment = 536;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    });
    ASSERT_TRUE(holder);
    ASSERT_TRUE(SendAll(holder, EmptyStandbyAnnouncement()));
    ASSERT_TRUE(PortIsHeld(port)) << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(SendOrders(2501, 100));

    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
    ASSERT_TRUE(StandbyHoldsThePrimarysRecords(*rig_)) << rig_->Story();
    EXPECT_TRUE(rig_->Primary()->Logs(kDropped)) << rig_->Story();
    EXPECT_EQ(Occurrences(rig_->Primary()->EventLogText(), kDropped), 1u) << rig_->Story();
}

// The standby's data log holds a record: it has been linked (it starts with none).
bool StandbyHoldsAny(const RoadRig& rig) {
    const auto logs = rig.DataLogs("standby");
    return !logs.empty() && !ReadDataLog(logs.front()).empty();
}

// A peer at the standby's address that announces itself as an empty standby and then reads
// nothing, under a quiet day's flow (about 100 records a second, far below what fills the
// primary's send buffer in a time-out), holds the primary's one replication connection only
// until the link's time-out from the moment its receive buffer is full and it takes no more;
// the real standby, started meanwhile and trying again every second, is linked within a
// time-out of the drop and takes every record, those stored while the peer held the link
// among them.
TEST_F(RoadStandbyTest, APeerThatReadsNothingUnderAQuietFlowIsDroppedWithinTheLinksTimeOut) {
    using namespace std::chrono;
    // The road's link time-out and the standby's, which it waits before it tries again.
    constexpr milliseconds kLinkTimeout(5000);
    constexpr milliseconds kStandbyRetry(1000);
    // How late a drop or a link may be seen: the processes' wakes and this test's looks,
    // slower by far under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
    constexpr milliseconds kMargin(6000);
#else
    constexpr milliseconds kMargin(2000);
#endif
    // One order every 20 ms, two records each.
    constexpr milliseconds kOrderEvery(20);
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 20));
    const std::size_t reports_before = OrderReports();
    const std::uint16_t port = rig_->Settings().ports.backup;
    const UniqueFd holder = ConnectToStandbyPort(port);
    ASSERT_TRUE(holder);
    test::PeerTaking taking(holder.get());
    ASSERT_TRUE(SendAll(holder, EmptyStandbyAnnouncement()));
    ASSERT_TRUE(PortIsHeld(port)) << rig_->Story();
    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();

    int next = 21;
    auto due = steady_clock::now();
    const auto send_order = [&] {
        ASSERT_EQ(broker_->Send(RoadOrderText(RecoveryOrderId(next))), S_OK) << next;
        ++next;
        std::this_thread::sleep_until(due += kOrderEvery);
    };
    const auto until = steady_clock::now() + minutes(2);
    bool dropped = false;
    while (!(dropped = taking.Look()) && steady_clock::now() < until)
        ASSERT_NO_FATAL_FAILURE(send_order());
    const auto dropped_at = steady_clock::now();
    const auto held = duration_cast<milliseconds>(dropped_at - taking.LastTaken());
    RecordProperty("held_after_it_stopped_taking_ms", std::to_string(held.count()));
    RecordProperty("held_ms", std::to_string(taking.HeldFor(dropped_at).count()));
    RecordProperty("orders_sent_while_held", std::to_string(next - 21));
    RecordProperty("standby_refused", std::to_string(Occurrences(rig_->Standby()->EventLogText(),
                                                                 "FD_CONNECT error")));
    ASSERT_TRUE(dropped) << "held for " << held.count() << " ms after it stopped taking\n"
                         << rig_->Story();
    EXPECT_LE(held, kLinkTimeout + kMargin) << rig_->Story();
    while (!StandbyHoldsAny(*rig_) && steady_clock::now() < until)
        ASSERT_NO_FATAL_FAILURE(send_order());
    const auto linked = duration_cast<milliseconds>(steady_clock::now() - dropped_at);
    RecordProperty("standby_linked_after_the_drop_ms", std::to_string(linked.count()));
    // Its next try, and the primary's first records written to its log.
    EXPECT_LE(linked, kStandbyRetry + kLinkTimeout + kMargin) << rig_->Story();

    ASSERT_TRUE(broker_->Reports().Await(reports_before + static_cast<std::size_t>(next - 21),
                                         kRecoveryPatience))
        << rig_->Story();
    ASSERT_TRUE(StandbyHoldsThePrimarysRecords(*rig_)) << rig_->Story();
    EXPECT_EQ(Occurrences(rig_->Primary()->EventLogText(), kDropped), 1u) << rig_->Story();
}

// A standby of the previous version announces how many records it holds and nothing more.
// Against a primary started again on a log with a page of zeros amid its records, that
// count no longer names the same record on both sides: the primary says so at once, and
// what the operator must do.
TEST_F(RoadStandbyTest, AStandbyThatAnnouncesOnlyACountPastADamagedStretchIsReported) {
    ASSERT_EQ(rig_->StartExchange(), "");
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(1));
    ASSERT_NO_FATAL_FAILURE(SendOrders(1, 200));
    const auto log = rig_->DataLogs("primary").front();
    broker_.reset();
    ASSERT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
    // As a standby that took every record before the stop.
    const auto held = static_cast<std::uint32_t>(ReadDataLog(log).size());
    ASSERT_NE(ZeroPageAmidRecords(log), 0u);
    ASSERT_NO_FATAL_FAILURE(StartPrimaryAndBroker(2));

    const std::uint16_t port = rig_->Settings().ports.backup;
    UniqueFd standby;
    ASSERT_TRUE(
        test::WaitFor([&] { return static_cast<bool>(standby = ConnectToStandbyPort(port)); }));
    ASSERT_TRUE(SendAll(standby, CountBytes(held)));
    EXPECT_TRUE(rig_->Primary()->Logs("The standby announced only a count, " +
                                      std::to_string(held) + " messages"))
        << rig_->Story();
    EXPECT_TRUE(rig_->Primary()->Logs("stop the standby, remove its data log of the day and start "
                                      "it again"))
        << rig_->Story();
}

} // namespace
} // namespace mvr::road
