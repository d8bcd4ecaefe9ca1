// A primary and a standby over loopback, the primary storing through the real compound
// store: what the primary's data log holds ends up in the standby's data log, in the same
// order, across a restart of either side.
#include "slow_relay.h"
#include "standby_fixture.h"

#include "quillion/store/compound_store.h"
#include "quillion/store/kov_serial.h"
#include "tests/support/peer_taking.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <set>

namespace mvr4::server::backup::test {
namespace {

using PrimaryStore = CompoundStore<DataLogStore, KOV_Serial<StoredMessage>, KOV_Backup>;

std::vector<StoredMessage> Records(const DataLogStore& log) {
    std::vector<StoredMessage> out;
    for (auto it = log.begin(); it != log.end(); ++it)
        out.push_back(*it);
    return out;
}

class EndToEndTest : public StandbyTest {
protected:
    void SetUp() override {
        StandbyTest::SetUp();
        settings_.server_port = FreePort();
        WriteSettings(settings_);
        primary_log_ = OpenLog("primary.log", log_size_);
        StartPrimary();
        StartStandby();
    }
    void TearDown() override {
        store_.reset();
        primary_.reset();
        standby_.reset();
        StandbyTest::TearDown();
    }

    // A primary as the service module builds one at each start: its list loaded from the
    // data log, the store joining the two.
    void StartPrimary() {
        store_.reset();
        primary_.reset();
        primary_ = std::make_shared<KOV_Backup>(
            BackupMode::primary, std::make_shared<StoreDataLog<DataLogStore>>(primary_log_),
            report_);
        ASSERT_EQ(primary_->Initialize(service_key_), S_OK);
        store_ = std::make_unique<PrimaryStore>(primary_log_, primary_);
    }
    void StartStandby() {
        standby_.reset();
        standby_log_.reset();
        standby_log_ = OpenLog("standby.log", log_size_);
        standby_ = std::make_unique<KOV_Backup>(
            BackupMode::standby, std::make_shared<StoreDataLog<DataLogStore>>(standby_log_),
            report_);
        ASSERT_EQ(standby_->Initialize(standby_key_ ? standby_key_ : service_key_), S_OK);
    }

    // The standby's log kept by a standby of an earlier kind (records without the byte that
    // says how they were kept) and the primary's, with the same first `count` records.
    void KeepInBothKinds(std::uint32_t count) {
        standby_.reset();
        standby_log_.reset();
        {
            auto older = OpenLog("standby.log");
            for (std::uint32_t i = 0; i < count; ++i)
                ASSERT_NE(older->Put(Numbered(i)), DataLogStore::npos);
        }
        for (std::uint32_t i = 0; i < count; ++i)
            ASSERT_NE(store_->Put(Received(i)), DataLogStore::npos);
    }
    static StoredMessage Received(std::uint32_t i) {
        StoredMessage m = Numbered(i);
        m.SetOrigin(version_2_0::RecordOrigin::data_received);
        return m;
    }

    // The standby's data log equals the primary's, record for record.
    ::testing::AssertionResult LogsAgree(std::size_t total) {
        if (!Eventually([&] { return Records(*standby_log_).size() >= total; },
                        std::chrono::seconds(60)))
            return ::testing::AssertionFailure()
                   << "the standby holds " << Records(*standby_log_).size() << " of " << total;
        const auto primary = Records(*primary_log_);
        const auto standby = Records(*standby_log_);
        if (primary.size() != total || standby.size() != total)
            return ::testing::AssertionFailure() << "primary " << primary.size() << ", standby "
                                                 << standby.size() << ", expected " << total;
        for (std::size_t i = 0; i < total; ++i)
            if (!(primary[i] == standby[i]))
                return ::testing::AssertionFailure()
                       << "record " << i << ": primary \"" << primary[i].Text().substr(0, 20)
                       << "\", standby \"" << standby[i].Text().substr(0, 20) << "\"";
        return ::testing::AssertionSuccess();
    }

    Settings settings_;
    // The standby's own gateway key, when it is not the primary's.
    HKEY standby_key_ = nullptr;
    std::uint32_t log_size_ = 8u << 20;
    std::shared_ptr<DataLogStore> primary_log_;
    std::shared_ptr<KOV_Backup> primary_;
    std::unique_ptr<PrimaryStore> store_;
    std::shared_ptr<DataLogStore> standby_log_;
    std::unique_ptr<KOV_Backup> standby_;
};

TEST_F(EndToEndTest, TheStandbysDataLogEqualsThePrimarysAcrossAStandbyRestart) {
    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 500;
    std::vector<std::thread> writers;
    std::atomic<std::uint32_t> stored{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                store_->Put(Numbered(static_cast<std::uint32_t>(t) * kPerThread + i));
                stored.fetch_add(1);
            }
        });
    // Restart the standby while the primary is storing.
    ASSERT_TRUE(Eventually([&] { return stored.load() > kThreads * kPerThread / 3; }));
    StartStandby();
    for (auto& w : writers)
        w.join();
    // Byte for byte in the primary's data log order, which threads storing at once decide.
    EXPECT_TRUE(LogsAgree(kThreads * kPerThread));
}

// A record longer than the link once carried (an exchange text of connection 2 may have
// 32,754 characters) reaches the standby in its place, and a restarted primary, which
// reads its list from its data log, goes on from the same position as the standby.
TEST_F(EndToEndTest, ALongRecordReachesTheStandbyOnceInItsPlaceAcrossAPrimaryRestart) {
    std::uint32_t next = 0;
    for (; next < 5; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    ASSERT_NE(store_->Put(Numbered(next++, 32745)), DataLogStore::npos);
    for (; next < 11; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    ASSERT_TRUE(LogsAgree(11));

    StartPrimary();
    ASSERT_EQ(primary_->ListSize(), 11u);
    for (; next < 14; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    EXPECT_TRUE(LogsAgree(14)) << report_.Dump();
    EXPECT_EQ(standby_->ListSize(), 14u);
    EXPECT_EQ(Records(*standby_log_)[5].Text().size(), 32745u);
}

// A clean stop of the primary right after it stored its last records (a session's closing
// pair) still hands them to the standby.
TEST_F(EndToEndTest, APrimaryStoppedAtOnceStillHandsOverItsLastRecords) {
    // Connected: a first record arrives.
    store_->Put(Numbered(0));
    ASSERT_TRUE(Eventually([&] { return standby_->ListSize() == 1; })) << standby_->ListSize();

    constexpr std::uint32_t kLast = 200;
    for (std::uint32_t i = 1; i <= kLast; ++i)
        store_->Put(Numbered(i));
    store_.reset();
    primary_.reset(); // at once, with records still queued
    ASSERT_TRUE(Eventually([&] { return standby_->ListSize() == kLast + 1; }))
        << standby_->ListSize();
}

// Logs with room for more records than the sockets' buffers between the two ends (some MiB
// on loopback) and the link's queue of frames hold.
class StalledLinkTest : public EndToEndTest {
protected:
    StalledLinkTest() {
        log_size_ = 64u << 20;
        settings_.link_timeout = 2000;
    }
};

// A peer at the standby's address that announces itself as the standby would and then
// reads nothing holds the link only for the link's time-out once what the primary sends it
// fills the sockets' buffers: it is dropped, once, and the standby, started meanwhile, is
// linked and goes on after its last record with every record, those the full link refused
// and those stored while the peer held it among them.
TEST_F(StalledLinkTest, APeerThatReadsNothingIsDroppedAndTheStandbyTakesEveryRecord) {
    constexpr std::uint32_t kBefore = 20;
    // What the standby lacks when the peer connects, and what is stored while it holds the
    // link: 1 KiB records.
    constexpr std::uint32_t kOwed = 12000;
    constexpr std::uint32_t kFlow = 500;
    constexpr std::uint32_t kAll = kBefore + kOwed + kFlow;
    constexpr std::size_t kText = 1024;
    for (std::uint32_t i = 0; i < kBefore; ++i)
        ASSERT_NE(store_->Put(Numbered(i)), DataLogStore::npos);
    ASSERT_TRUE(LogsAgree(kBefore));
    standby_.reset();
    for (std::uint32_t i = kBefore; i < kBefore + kOwed; ++i)
        ASSERT_NE(store_->Put(Numbered(i, kText)), DataLogStore::npos);

    RawSocket holder = ConnectWhenListening(settings_.server_port);
    ASSERT_TRUE(holder.SendAll(AnnouncementOf(*standby_log_)));
    ASSERT_TRUE(Eventually([&] { return report_.Count("D", "KOV_Backup::SetPosition(") == 2; }));
    for (std::uint32_t i = kBefore + kOwed; i < kAll; ++i)
        ASSERT_NE(store_->Put(Numbered(i, kText)), DataLogStore::npos);

    StartStandby();
    ASSERT_TRUE(Eventually([&] { return standby_->ListSize() == kAll; }, std::chrono::seconds(60)))
        << standby_->ListSize();
    EXPECT_TRUE(LogsAgree(kAll));
    EXPECT_EQ(report_.Count("E", "TCP_Server::ListenProcess(The standby at 127.0.0.1 took no "
                                 "byte of what was sent to it for 2000 ms; the connection is "
                                 "closed and the link listens again)"),
              1u);
}

// A peer at the standby's address that announces itself and then stops taking what the
// primary sends: the receive buffer it asks for (0: the system's) and how long it reads
// before it stops.
struct StrangerCase {
    const char* name;
    int receive_buffer;
    std::chrono::milliseconds reads_for;
    friend void PrintTo(const StrangerCase& c, std::ostream* out) { *out << c.name; }
};

class SlowFlowStalledLinkTest : public StalledLinkTest,
                                public ::testing::WithParamInterface<StrangerCase> {};

// Records stored as a quiet day stores them, about 100 a second (or one every `every`), on a
// thread of its own until it is stopped; `put` stores the record of a number.
class SlowFlow {
public:
    SlowFlow(std::function<bool(std::uint32_t)> put, std::uint32_t first,
             std::chrono::milliseconds every = std::chrono::milliseconds(10))
        : next_(first) {
        thread_ = std::thread([this, every, put = std::move(put)] {
            while (!stop_.load()) {
                if (!put(next_.load()))
                    return;
                next_.fetch_add(1);
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~SlowFlow() { Stop(); }
    // Stops storing; the number after the last record stored.
    std::uint32_t Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return next_.load();
    }

private:
    std::atomic<std::uint32_t> next_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Under a flow far below what fills the sockets' buffers in the link's time-out, such a
// peer is dropped within the time-out of the moment it stops taking, and the standby,
// trying again every time-out meanwhile, is linked within one more and takes every record.
TEST_P(SlowFlowStalledLinkTest, APeerThatStopsTakingIsDroppedWithinTheTimeOut) {
    using namespace std::chrono;
    constexpr std::uint32_t kBefore = 20;
    // The primary's time-out, and the standby's, which it waits before it tries again.
    const milliseconds timeout(settings_.link_timeout);
    // How late a drop or a link may be seen: the threads' wakes and this test's looks.
    const milliseconds margin(1000);
    const StrangerCase& c = GetParam();
    for (std::uint32_t i = 0; i < kBefore; ++i)
        ASSERT_NE(store_->Put(Numbered(i)), DataLogStore::npos);
    ASSERT_TRUE(LogsAgree(kBefore));
    standby_.reset();

    RawSocket holder = ConnectWhenListening(settings_.server_port, "127.0.0.1", [&c](int fd) {
        if (c.receive_buffer)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receive_buffer, sizeof c.receive_buffer);
    });
    mvr::test::PeerTaking taking(holder.fd(), c.reads_for);
    ASSERT_TRUE(holder.SendAll(AnnouncementOf(*standby_log_)));
    ASSERT_TRUE(Eventually([&] { return report_.Count("D", "KOV_Backup::SetPosition(") == 2; }));
    SlowFlow flow(
        [this](std::uint32_t i) { return store_->Put(Numbered(i, 330)) != DataLogStore::npos; },
        kBefore);
    StartStandby();

    const auto until = steady_clock::now() + minutes(2);
    bool dropped = false;
    while (!(dropped = taking.Look()) && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    const auto dropped_at = steady_clock::now();
    const auto held = duration_cast<milliseconds>(dropped_at - taking.LastTaken());
    RecordProperty("held_after_it_stopped_taking_ms", std::to_string(held.count()));
    RecordProperty("held_ms", std::to_string(taking.HeldFor(dropped_at).count()));
    RecordProperty("standby_refused",
                   std::to_string(report_.Count("E", "TCP_Client::ListenProcess(FD_CONNECT")));
    ASSERT_TRUE(dropped) << "held for " << held.count() << " ms after it stopped taking";
    EXPECT_LE(held, timeout + margin);
    ASSERT_TRUE(Eventually([&] {
        return report_.Count("D", "Connection from BACKUP WAITING IP") == 2;
    })) << report_.Dump();
    EXPECT_LE(duration_cast<milliseconds>(steady_clock::now() - dropped_at), timeout + margin);

    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(LogsAgree(flow.Stop()));
    EXPECT_EQ(report_.Count("E", "TCP_Server::ListenProcess(The standby at 127.0.0.1 took no "
                                 "byte of what was sent to it for 2000 ms"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, SlowFlowStalledLinkTest,
    ::testing::Values(StrangerCase{"ReadsNothing", 0, std::chrono::milliseconds(0)},
                      StrangerCase{"ReadsNothingWithTheSmallestBuffer", 1,
                                   std::chrono::milliseconds(0)},
                      StrangerCase{"ReadsAWhileThenStops", 0, std::chrono::milliseconds(3000)}),
    [](const auto& info) { return std::string(info.param.name); });

// A line slower than the flow of records, as a relay between the standby and the primary
// makes it: its end of the primary's connection has a small receive buffer, asks for
// 1400-byte segments and reads so many bytes a second, while the primary stores records of
// 300 bytes on the wire more often. The window it advertises stays closed for seconds at a
// time, and longer once its buffer holds a few large pieces.
struct LineCase {
    const char* name;
    DWORD link_timeout;              // the primary's, in ms
    int receive_buffer;              // of the relay's end
    std::size_t rate;                // bytes a second the line carries
    std::chrono::milliseconds every; // one record each
    std::chrono::seconds flow_for;
    // Records stored before the standby connects: more than the line's buffers hold fills
    // them at once, before the standby has shown how fast it reads.
    std::uint32_t backlog;
    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class SlowLineTest : public EndToEndTest, public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override {
        StandbyTest::SetUp();
        const LineCase& c = GetParam();
        settings_.link_timeout = c.link_timeout;
        settings_.server_port = FreePort();
        WriteSettings(settings_);
        relay_ = std::make_unique<SlowRelay>(
            SlowRelay::Line{settings_.server_port, c.receive_buffer, 1400, c.rate});
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Standby", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &standby_key_,
                                  nullptr),
                  ERROR_SUCCESS);
        // The standby tries again every second.
        WriteSettings(standby_key_, Settings{.link_timeout = 1000, .server_port = relay_->Port()});
        primary_log_ = OpenLog("primary.log", log_size_);
        StartPrimary();
    }
    void TearDown() override {
        EndToEndTest::TearDown();
        relay_.reset();
        RegCloseKey(standby_key_);
    }

    std::unique_ptr<SlowRelay> relay_;
};

// The standby takes bytes all along, however long its window stays closed: it keeps its one
// connection for as long as the flow outruns its line, and once the flow stops and the line
// is fast again it holds every record.
TEST_P(SlowLineTest, AStandbySlowerThanTheFlowKeepsItsLink) {
    const LineCase& c = GetParam();
    for (std::uint32_t i = 0; i <= c.backlog; ++i)
        ASSERT_NE(store_->Put(Numbered(i, 272)), DataLogStore::npos);
    StartStandby();
    SlowFlow flow(
        [this](std::uint32_t i) { return store_->Put(Numbered(i, 272)) != DataLogStore::npos; },
        c.backlog + 1, c.every);
    std::this_thread::sleep_for(c.flow_for);
    const std::uint32_t stored = flow.Stop();
    const std::size_t drops = report_.Count("E", "took no byte");
    RecordProperty("drops", std::to_string(drops));
    RecordProperty("connections", std::to_string(relay_->Connections()));
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(relay_->Connections(), 1);

    relay_->SetRate(0);
    EXPECT_TRUE(LogsAgree(stored));
}

INSTANTIATE_TEST_SUITE_P(Lines, SlowLineTest,
                         ::testing::Values(
                             // Its window opens every 4 to 7 s, longer than the link's
                             // time-out.
                             LineCase{"ThirdOfTheFlowOn8KiB", 3000, 8 * 1024, 2000,
                                      std::chrono::milliseconds(50), std::chrono::seconds(30), 0},
                             // Half the flow through 32 KiB, at 5 s and at the default 20 s.
                             LineCase{"HalfTheFlowOn32KiB", 5000, 32 * 1024, 3000,
                                      std::chrono::milliseconds(50), std::chrono::seconds(40), 0},
                             LineCase{"HalfTheFlowOn32KiBAtTheDefault", 20000, 32 * 1024, 3000,
                                      std::chrono::milliseconds(50), std::chrono::seconds(40), 0},
                             // The same with 100 KB waiting when it connects, which fill its
                             // buffers before it shows its pace: its window opens again only
                             // once it has read most of them, longer than the time-out.
                             LineCase{"HalfTheFlowOn32KiBAfterABacklog", 5000, 32 * 1024, 3000,
                                      std::chrono::milliseconds(50), std::chrono::seconds(40), 340},
                             LineCase{"HalfTheFlowOn32KiBAfterABacklogAtTheDefault", 20000,
                                      32 * 1024, 3000, std::chrono::milliseconds(50),
                                      std::chrono::seconds(40), 340}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string Bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the standby stands when the primary restarts on a log with a damaged stretch: the
// records it held by then (a number between the stretch's records, or all of them).
struct DamageCase {
    const char* name;
    std::uint32_t standby_holds;
    // The standby holds records of the stretch the primary lost: both sides say the logs
    // can no longer be made equal.
    bool holds_lost_records;
    friend void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }
};

class RestartOnDamageTest : public EndToEndTest, public ::testing::WithParamInterface<DamageCase> {
protected:
    void StopPrimary() {
        store_.reset();
        primary_.reset();
        primary_log_.reset();
    }
};

// The standby resumes by where its last record lies, not by how many it holds: the stretch
// the restarted primary collapsed into one filler leaves the records after it where they
// were, and the standby takes every record stored from then on at the primary's place. Its
// log then equals the primary's byte for byte, but for the stretch, where it keeps what it
// held and holds a filler for the rest.
TEST_P(RestartOnDamageTest, TheStandbyTakesEveryLaterRecordAtThePrimarysPlace) {
    constexpr std::uint32_t kBefore = 1000;
    constexpr std::uint32_t kAfter = 30;
    const DamageCase& c = GetParam();
    standby_.reset();
    std::uint32_t next = 0;
    for (; next < c.standby_holds; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    StartStandby();
    ASSERT_TRUE(LogsAgree(c.standby_holds));
    if (c.standby_holds < kBefore)
        standby_.reset();
    for (; next < kBefore; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    if (c.standby_holds == kBefore) {
        ASSERT_TRUE(LogsAgree(kBefore));
    }
    const std::string standby_before = Bytes(dir_ / "standby.log");

    StopPrimary();
    Zero(dir_ / "primary.log", 8192, 4096);
    primary_log_ = OpenLog("primary.log");
    ASSERT_EQ(primary_log_->Damage().size(), 1u);
    const auto damaged = primary_log_->Damage().front();
    ASSERT_LT(damaged.offset, 8192u);
    ASSERT_GT(damaged.end, 12288u);
    StartPrimary();
    if (!standby_)
        StartStandby();
    for (; next < kBefore + kAfter; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);

    const auto last = Numbered(kBefore + kAfter - 1);
    ASSERT_TRUE(Eventually([&] {
        const auto records = Records(*standby_log_);
        return !records.empty() && records.back() == last;
    })) << report_.Dump();
    const std::string primary = Bytes(dir_ / "primary.log");
    const std::string standby = Bytes(dir_ / "standby.log");
    ASSERT_EQ(primary.size(), standby.size());
    EXPECT_TRUE(primary.compare(0, damaged.offset, standby, 0, damaged.offset) == 0);
    EXPECT_TRUE(primary.compare(damaged.end, std::string::npos, standby, damaged.end,
                                std::string::npos) == 0)
        << report_.Dump();
    // In the stretch it keeps what it held.
    const std::uint64_t held =
        std::min<std::uint64_t>(damaged.end, standby_before.find_last_not_of('\0') + 1);
    EXPECT_TRUE(held <= damaged.offset ||
                standby.compare(damaged.offset, held - damaged.offset, standby_before,
                                damaged.offset, held - damaged.offset) == 0);
    // Every record is there once: those it held, those after them.
    const auto records = Records(*standby_log_);
    std::set<std::uint32_t> references;
    for (const auto& record : records) {
        if (record.ConnectionId() != StoredMessage::kNoConnection) {
            EXPECT_TRUE(references.insert(record.Reference()).second) << record.Text();
        }
    }
    for (std::uint32_t i = kBefore; i < kBefore + kAfter; ++i)
        EXPECT_TRUE(references.count(i * 7)) << i;
    if (c.standby_holds == kBefore) {
        EXPECT_EQ(references.size(), kBefore + kAfter);
    }

    // What the standby holds of the stretch, and both sides' word on it.
    std::size_t held_in_stretch = 0;
    for (auto it = standby_log_->begin(); it != standby_log_->end(); ++it)
        held_in_stretch += it.Position() >= damaged.offset && it.Position() < damaged.end &&
                           (*it).ConnectionId() != StoredMessage::kNoConnection;
    EXPECT_EQ(held_in_stretch > 0, c.holds_lost_records) << held_in_stretch;
    const std::string lost = fmt::format("lost the records from offset {} to ", damaged.offset);
    const std::string standby_says =
        fmt::format("KOV_Backup::ReceivedMessage(The primary's data log {}", lost);
    EXPECT_EQ(report_.Has("E", "KOV_Backup::SetPosition("), c.holds_lost_records) << report_.Dump();
    EXPECT_EQ(report_.Count("E", standby_says), c.holds_lost_records ? 1u : 0u) << report_.Dump();
    if (c.holds_lost_records) {
        EXPECT_TRUE(report_.Has(
            "E", fmt::format("and this standby holds {} of them: it keeps them", held_in_stretch)))
            << report_.Dump();
    }

    // A standby that took the stretch as the primary holds it now has nothing to be told
    // when it connects again; one that holds what the primary lost is told again.
    const std::size_t parted_before = report_.Count("E", "can no longer be made equal");
    StartStandby();
    ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    const auto newest = Numbered(next);
    ASSERT_TRUE(Eventually([&] {
        const auto records = Records(*standby_log_);
        return !records.empty() && records.back() == newest;
    })) << report_.Dump();
    EXPECT_EQ(report_.Count("E", "can no longer be made equal") > parted_before,
              c.holds_lost_records)
        << report_.Dump();
}

INSTANTIATE_TEST_SUITE_P(StandbyStands, RestartOnDamageTest,
                         ::testing::Values(DamageCase{"BeforeTheStretch", 150, false},
                                           DamageCase{"InsideTheStretch", 260, true},
                                           DamageCase{"PastTheStretch", 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A primary that lost the records at the end of its log (not yet written back when the
// machine stopped) while the standby holds them: the standby keeps them and takes every
// record stored after the restart, and both sides say that the logs no longer agree.
TEST_F(EndToEndTest, AStandbyAheadOfARestartedPrimaryKeepsItsRecordsAndTakesEveryNewOne) {
    std::uint32_t next = 0;
    for (; next < 300; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);
    ASSERT_TRUE(LogsAgree(300));
    store_.reset();
    primary_.reset();
    primary_log_.reset();
    Zero(dir_ / "primary.log", 8192, (8u << 20) - 8192);
    primary_log_ = OpenLog("primary.log");
    const std::uint32_t kept = static_cast<std::uint32_t>(Records(*primary_log_).size());
    ASSERT_LT(kept, 300u);
    StartPrimary();
    for (; next < 330; ++next)
        ASSERT_NE(store_->Put(Numbered(next)), DataLogStore::npos);

    ASSERT_TRUE(Eventually([&] { return Records(*standby_log_).size() == 330; }))
        << Records(*standby_log_).size() << "\n"
        << report_.Dump();
    const auto records = Records(*standby_log_);
    for (std::uint32_t i = 0; i < 330; ++i)
        EXPECT_EQ(records[i], Numbered(i)) << i;
    EXPECT_TRUE(report_.Has("E", "KOV_Backup::SetPosition(The standby holds records up to"));
    EXPECT_TRUE(report_.Has("E", "KOV_Backup::ReceivedMessage(The primary goes on at offset"));
    EXPECT_EQ(report_.Count("E", "can no longer be made equal"), 2u) << report_.Dump();
}

// A standby's log kept by a standby of an earlier kind (its records without the byte that
// says how they were kept) is laid out otherwise than the primary's: the primary finds the
// standby's last record by its content and goes on after it; the standby fills nothing in.
TEST_F(EndToEndTest, AStandbyLogLaidOutOtherwiseIsServedAfterItsLastRecord) {
    ASSERT_NO_FATAL_FAILURE(KeepInBothKinds(100));
    StartStandby();
    for (std::uint32_t i = 100; i < 110; ++i)
        ASSERT_NE(store_->Put(Received(i)), DataLogStore::npos);

    ASSERT_TRUE(Eventually([&] { return Records(*standby_log_).size() >= 110; })) << report_.Dump();
    const auto records = Records(*standby_log_);
    ASSERT_EQ(records.size(), 110u) << report_.Dump();
    for (std::uint32_t i = 0; i < 110; ++i)
        EXPECT_EQ(records[i], i < 100 ? Numbered(i) : Received(i)) << i;
    EXPECT_TRUE(report_.Has("W", "the two data logs are laid out otherwise")) << report_.Dump();
    EXPECT_FALSE(report_.Has("E", "KOV_Backup::ReceivedMessage")) << report_.Dump();
}

// The same standby's log, laid out otherwise, past a stretch the restarted primary lost:
// the primary finds its last record by content and says the standby holds what the stretch
// held; the standby, which cannot tell its own records in the primary's offsets, says so too.
TEST_F(EndToEndTest, AStandbyLaidOutOtherwisePastALostStretchIsToldOfIt) {
    ASSERT_NO_FATAL_FAILURE(KeepInBothKinds(1000));
    store_.reset();
    primary_.reset();
    primary_log_.reset();
    Zero(dir_ / "primary.log", 8192, 4096);
    primary_log_ = OpenLog("primary.log");
    ASSERT_EQ(primary_log_->Damage().size(), 1u);
    const auto damaged = primary_log_->Damage().front();
    StartPrimary();
    StartStandby();
    ASSERT_NE(store_->Put(Received(1000)), DataLogStore::npos);

    ASSERT_TRUE(Eventually([&] { return Records(*standby_log_).size() == 1001; }))
        << report_.Dump();
    EXPECT_EQ(Records(*standby_log_).back(), Received(1000));
    EXPECT_TRUE(report_.Has("W", "the two data logs are laid out otherwise")) << report_.Dump();
    EXPECT_TRUE(report_.Has(
        "E", fmt::format("KOV_Backup::SetPosition(This data log lost the records from offset {}",
                         damaged.offset)))
        << report_.Dump();
    EXPECT_TRUE(report_.Has("E", fmt::format("KOV_Backup::ReceivedMessage(The primary's data log "
                                             "lost the records from offset {} to {} of its own",
                                             damaged.offset, damaged.end)))
        << report_.Dump();
}

} // namespace
} // namespace mvr4::server::backup::test
