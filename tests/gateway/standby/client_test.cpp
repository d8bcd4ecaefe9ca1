// The standby's side against a primary played by the test over a raw listening socket.
#include "standby_fixture.h"

namespace mvr4::server::backup::test {
namespace {

class StandbySideTest : public StandbyTest {
protected:
    void SetUp() override {
        StandbyTest::SetUp();
        listener_.Bind("127.0.0.1", port_);
        ASSERT_EQ(::listen(listener_.fd(), 4), 0);
    }

    void StartStandby(std::uint32_t records) {
        Settings settings;
        settings.server_port = port_;
        WriteSettings(settings);
        log_ = OpenLog("standby.log");
        for (std::uint32_t i = 0; i < records; ++i)
            ASSERT_NE(log_->Put(Numbered(i)), DataLogStore::npos);
        standby_ = std::make_unique<KOV_Backup>(
            BackupMode::standby, std::make_shared<StoreDataLog<DataLogStore>>(log_), report_);
        ASSERT_EQ(standby_->Initialize(service_key_), S_OK);
    }

    // The next connection from the standby, with the count it announced.
    RawSocket Accept(std::string* count) {
        pollfd p{listener_.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        RawSocket connection(::accept(listener_.fd(), nullptr, nullptr));
        *count = connection.Read(kCountSize);
        return connection;
    }

    std::uint32_t LastOffset() const {
        std::uint32_t last = DataLogStore::npos;
        for (auto it = log_->begin(); it != log_->end(); ++it)
            last = it.Position();
        return last;
    }

    std::vector<StoredMessage> LogRecords() const {
        std::vector<StoredMessage> out;
        for (auto it = log_->begin(); it != log_->end(); ++it)
            out.push_back(*it);
        return out;
    }

    std::uint16_t port_ = FreePort();
    RawSocket listener_;
    std::shared_ptr<DataLogStore> log_;
    std::unique_ptr<KOV_Backup> standby_;
};

TEST_F(StandbySideTest, AnnouncesHowManyMessagesItsDataLogHoldsAndWhereTheLastLies) {
    StartStandby(120);
    std::string count;
    RawSocket primary = Accept(&count);
    EXPECT_EQ(count, std::string("\x78\x00\x00\x00", 4));
    const std::string place = primary.Read(kAnnouncementSize - kCountSize);
    const Announcement announced = DecodeAnnouncement(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>((count + place).data()), kAnnouncementSize));
    ASSERT_TRUE(announced.placed);
    EXPECT_EQ(announced.last.offset, LastOffset());
    EXPECT_EQ(announced.last.End(), log_->WriteOffset());
    EXPECT_EQ(announced.last.fingerprint, Fingerprint(Numbered(119)));
}

// From a primary that places its frames, each record is kept with its origin and at the
// primary's size; a frame that does not follow the last one within a connection makes it
// reconnect and announce again.
TEST_F(StandbySideTest, PlacedFramesAreKeptAtThePrimarysSizeAndAGapMakesItAnnounceAgain) {
    StartStandby(2);
    std::string count;
    RawSocket primary = Accept(&count);
    ASSERT_EQ(primary.Read(kAnnouncementSize - kCountSize).size(), kAnnouncementSize - kCountSize);
    StoredMessage received = Numbered(2);
    received.SetOrigin(version_2_0::RecordOrigin::data_received);
    const std::uint32_t at = static_cast<std::uint32_t>(log_->WriteOffset());
    const std::uint32_t size = RecordSize(received) + 10; // the primary's record is longer
    ASSERT_TRUE(primary.SendAll(PlacedFrameOf(2, received, at, size)));
    ASSERT_TRUE(Eventually([&] { return log_->WriteOffset() == at + size; })) << report_.Dump();
    EXPECT_EQ(LogRecords().back(), received);

    ASSERT_TRUE(primary.SendAll(PlacedFrameOf(3, Numbered(3), at + size + 100, 40)));
    RawSocket again = Accept(&count);
    const std::string place = again.Read(kAnnouncementSize - kCountSize);
    const Announcement announced = DecodeAnnouncement(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>((count + place).data()), kAnnouncementSize));
    EXPECT_EQ(announced.count, 3u);
    EXPECT_EQ(announced.last.offset, at);
    EXPECT_EQ(announced.last.size, size);
    EXPECT_EQ(LogRecords().size(), 3u);
}

TEST_F(StandbySideTest, AFrameFedByteByByteIsStoredOnceWithItsExactText) {
    StartStandby(2);
    std::string count;
    RawSocket primary = Accept(&count);
    ASSERT_EQ(count, CountBytes(2));
    const StoredMessage message = Numbered(2, 300);
    for (char byte : FrameOf(2, message)) {
        ASSERT_TRUE(primary.SendAll(std::string_view(&byte, 1)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const StoredMessage empty(' ', 5, "", 0, 0, 0);
    ASSERT_TRUE(primary.SendAll(FrameOf(3, empty)));
    ASSERT_TRUE(Eventually([&] { return LogRecords().size() == 4; }));
    const auto records = LogRecords();
    EXPECT_EQ(records[2], message);
    EXPECT_EQ(records[3], empty);
}

TEST_F(StandbySideTest, AFrameFromThePastIsRefusedAndOneFromTheFutureMakesItReconnect) {
    StartStandby(50);
    std::string count;
    RawSocket primary = Accept(&count);
    ASSERT_EQ(count, CountBytes(50));
    ASSERT_TRUE(primary.SendAll(FrameOf(49, Numbered(49))));
    ASSERT_TRUE(Eventually([&] {
        return report_.Has("R", "Illegal state. Message sequence number already received.");
    }));
    ASSERT_TRUE(primary.SendAll(FrameOf(51, Numbered(51))));
    RawSocket again = Accept(&count);
    EXPECT_EQ(count, CountBytes(50)) << report_.Dump();
    ASSERT_TRUE(again.SendAll(FrameOf(50, Numbered(50))));
    ASSERT_TRUE(Eventually([&] { return LogRecords().size() == 51; }));
    EXPECT_EQ(LogRecords()[50], Numbered(50));
}

// Any length a header announces fits: the longest texts are taken whole, one after the
// other on the same connection.
TEST_F(StandbySideTest, TheLongestFramesAreStoredWhole) {
    StartStandby(0);
    std::string count;
    RawSocket primary = Accept(&count);
    const StoredMessage longest = Numbered(0, kMaxFrameText);
    const StoredMessage exchange_longest = Numbered(1, 32754);
    ASSERT_TRUE(primary.SendAll(FrameOf(0, longest) + FrameOf(1, exchange_longest)));
    ASSERT_TRUE(Eventually([&] { return LogRecords().size() == 2; })) << report_.Dump();
    EXPECT_TRUE(LogRecords()[0] == longest);
    EXPECT_TRUE(LogRecords()[1] == exchange_longest);
}

// A primary of the previous version reads the count alone and then watches only for the
// connection's end, which, with the place it never read left in the socket, it sees only as
// a reset; it listens again only then. A standby that stops resets its connection, so that
// such a primary lets its next start in at once.
TEST_F(StandbySideTest, AStoppingStandbyResetsItsConnectionForAPrimaryThatReadsTheCountAlone) {
    StartStandby(3);
    std::string count;
    RawSocket primary = Accept(&count);
    ASSERT_EQ(count, CountBytes(3));
    listener_.Close(); // one standby at a time
    standby_.reset();
    pollfd end{primary.fd(), 0, 0}; // what shows without reading: an error or a hang-up
    ASSERT_EQ(::poll(&end, 1, 10000), 1) << "the primary never sees the standby go";
    EXPECT_NE(end.revents & (POLLERR | POLLHUP), 0);

    RawSocket again;
    ASSERT_TRUE(again.Bind("127.0.0.1", port_));
    ASSERT_EQ(::listen(again.fd(), 4), 0);
    listener_ = std::move(again);
    StartStandby(0);
    RawSocket next = Accept(&count);
    EXPECT_EQ(count, CountBytes(3));
}

TEST_F(StandbySideTest, APrimaryThatIsNotThereYetIsRetried) {
    listener_.Close();
    StartStandby(0);
    ASSERT_TRUE(Eventually([&] {
        return report_.Has("E", "connect() error") || report_.Has("E", "FD_CONNECT error");
    }));
    RawSocket late;
    late.Bind("127.0.0.1", port_);
    ASSERT_EQ(::listen(late.fd(), 4), 0);
    listener_ = std::move(late);
    std::string count;
    RawSocket primary = Accept(&count);
    EXPECT_EQ(count, CountBytes(0));
}

TEST_F(StandbyTest, ASettingMissingLeavesTheLinkDownWithItsReport) {
    Settings settings;
    settings.server_port = FreePort();
    WriteSettings(settings);
    HKEY key = nullptr;
    RegOpenKeyExW(service_key_, u"Private", 0, KEY_ALL_ACCESS, &key);
    RegDeleteValueW(key, u"BackupServerAddress");
    RegCloseKey(key);
    KOV_Backup standby(BackupMode::standby,
                       std::make_shared<StoreDataLog<DataLogStore>>(OpenLog("m.log")), report_);
    ASSERT_EQ(standby.Initialize(service_key_), S_OK);
    EXPECT_TRUE(Eventually([&] {
        return report_.Has("E", "TCP_Client::Initialize: Illegal or Missing <BackupServerAddress>");
    }));
}

// A standby whose own log is full keeps the numbers of what it refused beside it, so that,
// made the primary, it goes on after them.
TEST_F(StandbyTest, ARecordItsFullLogRefusesLeavesItsNumberBesideTheLog) {
    const auto log = std::make_shared<DataLogStore>((dir_ / "full.log").string(), 64);
    StoreDataLog<DataLogStore> standby_log(log);
    ASSERT_TRUE(standby_log.Put(Numbered(1), 0));
    StoredMessage received('A', 0, "TB0123456789", 44, 1, 2);
    received.SetOrigin(version_2_0::RecordOrigin::data_received);
    EXPECT_FALSE(standby_log.Put(received, 0));
    EXPECT_EQ(UnstoredOf(*log->Side(), 0), (UnstoredNumbers{0, 44, 44, 0, 0}));
}

} // namespace
} // namespace mvr4::server::backup::test
