// The primary's side against a standby played by the test over a raw socket.
#include "standby_fixture.h"

#include "interfaces/gateway_errors.h"

namespace mvr4::server::backup::test {
namespace {

class PrimaryTest : public StandbyTest {
protected:
    // A primary whose data log already holds `records` messages.
    void StartPrimary(std::uint32_t records, Settings settings = {}) {
        settings.server_port = port_;
        WriteSettings(settings);
        log_ = OpenLog("primary.log");
        for (std::uint32_t i = 0; i < records; ++i)
            ASSERT_NE(log_->Put(Numbered(i)), DataLogStore::npos);
        primary_ = std::make_unique<KOV_Backup>(
            BackupMode::primary, std::make_shared<StoreDataLog<DataLogStore>>(log_), report_);
        ASSERT_EQ(primary_->Initialize(service_key_), S_OK);
        ASSERT_EQ(primary_->ListSize(), records);
    }

    // A primary started again on its log of `records` messages after a machine crash left a
    // page of zeros amid them; the stretch it lost holds records.
    void StartPrimaryOnDamage(std::uint32_t records) {
        {
            auto log = OpenLog("primary.log");
            for (std::uint32_t i = 0; i < records; ++i)
                ASSERT_NE(log->Put(Numbered(i)), DataLogStore::npos);
        }
        Zero(dir_ / "primary.log", 8192, 4096);
        WriteSettings(Settings{.server_port = port_});
        log_ = OpenLog("primary.log");
        ASSERT_EQ(log_->Damage().size(), 1u);
        primary_ = std::make_unique<KOV_Backup>(
            BackupMode::primary, std::make_shared<StoreDataLog<DataLogStore>>(log_), report_);
        ASSERT_EQ(primary_->Initialize(service_key_), S_OK);
        ASSERT_LT(primary_->ListSize(), records - 1);
    }

    // The index of the first record of the primary's log at `offset` or after it.
    std::uint32_t IndexFrom(std::uint64_t offset) const {
        std::uint32_t index = 0;
        for (auto it = log_->begin(); it != log_->end() && it.Position() < offset; ++it)
            ++index;
        return index;
    }

    // Connects as the standby once the primary listens.
    RawSocket ConnectStandby(const char* from = "127.0.0.1") {
        return ConnectWhenListening(port_, from);
    }

    std::string ExpectedFrames(std::uint32_t from, std::uint32_t to) {
        std::string out;
        for (std::uint32_t i = from; i < to; ++i)
            out += FrameOf(i, Numbered(i));
        return out;
    }

    std::uint16_t port_ = FreePort();
    std::shared_ptr<DataLogStore> log_;
    std::unique_ptr<KOV_Backup> primary_;
};

TEST_F(PrimaryTest, SendsEveryEntryFromTheAnnouncedCountEvenWhenTheCountComesInPieces) {
    StartPrimary(100);
    RawSocket standby = ConnectStandby();
    const std::string count = CountBytes(60);
    ASSERT_TRUE(standby.SendAll(count.substr(0, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(standby.SendAll(count.substr(1)));
    const std::string expected = ExpectedFrames(60, 100);
    EXPECT_EQ(standby.Read(expected.size()), expected);

    // Messages stored from now on follow at once.
    ASSERT_EQ(primary_->LoggedMessage(Numbered(100)), 0);
    const std::string next = FrameOf(100, Numbered(100));
    EXPECT_EQ(standby.Read(next.size()), next);
}

TEST_F(PrimaryTest, ACountBeyondTheListWaitsUntilTheListGrowsPastIt) {
    StartPrimary(10);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(12)));
    EXPECT_EQ(standby.Read(1, 300), "");
    for (std::uint32_t i = 10; i < 14; ++i)
        ASSERT_EQ(primary_->LoggedMessage(Numbered(i)), 0);
    const std::string expected = ExpectedFrames(12, 14);
    EXPECT_EQ(standby.Read(expected.size()), expected);
}

TEST_F(PrimaryTest, ASecondConnectorIsRefusedWhileTheStandbyHoldsTheLink) {
    StartPrimary(3);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    const std::string expected = ExpectedFrames(0, 3);
    ASSERT_EQ(standby.Read(expected.size()), expected);

    RawSocket second;
    second.Bind("127.0.0.1", 0);
    if (second.Connect("127.0.0.1", port_)) {
        EXPECT_TRUE(second.PeerClosed());
    }
    // The first standby keeps receiving.
    ASSERT_EQ(primary_->LoggedMessage(Numbered(3)), 0);
    EXPECT_EQ(standby.Read(FrameOf(3, Numbered(3)).size()), FrameOf(3, Numbered(3)));
}

TEST_F(PrimaryTest, OnlyTheConfiguredStandbyAddressIsServed) {
    Settings settings;
    settings.client_address = "127.0.0.2";
    StartPrimary(2, settings);
    RawSocket stranger = ConnectStandby("127.0.0.1");
    stranger.SendAll(CountBytes(0));
    EXPECT_TRUE(stranger.PeerClosed());
    EXPECT_TRUE(Eventually([&] { return report_.Has("E", "not the configured standby"); }));

    RawSocket standby = ConnectStandby("127.0.0.2");
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    const std::string expected = ExpectedFrames(0, 2);
    EXPECT_EQ(standby.Read(expected.size()), expected);
}

TEST_F(PrimaryTest, AReconnectingStandbyIsPositionedAgain) {
    StartPrimary(20);
    {
        RawSocket standby = ConnectStandby();
        ASSERT_TRUE(standby.SendAll(CountBytes(15)));
        const std::string expected = ExpectedFrames(15, 20);
        ASSERT_EQ(standby.Read(expected.size()), expected);
    }
    RawSocket again = ConnectStandby();
    ASSERT_TRUE(again.SendAll(CountBytes(5)));
    const std::string expected = ExpectedFrames(5, 20);
    EXPECT_EQ(again.Read(expected.size()), expected) << report_.Dump();
}

TEST_F(PrimaryTest, AnEmptyTextTravelsAsAHeaderAlone) {
    StartPrimary(0);
    const StoredMessage filler; // the default record: user ' ', connection 5, no text
    ASSERT_EQ(primary_->LoggedMessage(filler), 0);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    const std::string frame = standby.Read(kFrameHeaderSize);
    ASSERT_EQ(frame.size(), kFrameHeaderSize);
    EXPECT_EQ(frame, FrameOf(0, filler));
}

// The longest exchange text (32,754 characters on connection 2) and the longest a frame's
// 16-bit length can announce go out whole; only a longer one is refused.
TEST_F(PrimaryTest, EveryTextAFrameCanCarryGoesOutWholeAndOnlyALongerOneIsRefused) {
    StartPrimary(1);
    EXPECT_FALSE(KOV_Backup::Carries(Numbered(1, kMaxFrameText + 1)));
    EXPECT_EQ(primary_->LoggedMessage(Numbered(1, kMaxFrameText + 1)), KOV_E_BAD_ARGUMENT);
    EXPECT_EQ(primary_->ListSize(), 1u);
    EXPECT_EQ(report_.Count("E", "too long for the standby link"), 1u);
    EXPECT_EQ(primary_->LoggedMessage(Numbered(1, 32754)), 0);
    EXPECT_EQ(primary_->LoggedMessage(Numbered(2, kMaxFrameText)), 0);

    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(1)));
    const std::string expected =
        FrameOf(1, Numbered(1, 32754)) + FrameOf(2, Numbered(2, kMaxFrameText));
    EXPECT_TRUE(standby.Read(expected.size()) == expected);
}

TEST_F(PrimaryTest, AStandbyFarBehindCatchesUpInFull) {
    // More entries than the queue semaphore and the link's command queue can count.
    StartPrimary(0);
    constexpr std::uint32_t kMessages = 20000;
    for (std::uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(primary_->LoggedMessage(Numbered(i)), 0);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    const std::string expected = ExpectedFrames(0, kMessages);
    const std::string got = standby.Read(expected.size(), 120000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A standby that takes what is sent, however slowly, is never dropped for it: only one that
// takes nothing for the link's time-out (2 s here) is. This one reads 32 KiB ten times a
// second from its connection on, while the primary has more for it than the sockets' buffers
// hold, for many times the link's time-out: a write event, which waits for much of the buffer
// to be free, comes more seldom than that.
TEST_F(PrimaryTest, AStandbyThatReadsSlowlyIsNeverDropped) {
    constexpr std::uint32_t kFlow = 6000;
    constexpr std::size_t kText = 1024;
    constexpr std::size_t kPiece = 32 * 1024;
    std::string expected;
    for (std::uint32_t i = 0; i < kFlow; ++i)
        expected += FrameOf(i, Numbered(i, kText));
    StartPrimary(0, Settings{.link_timeout = 2000});
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    // It reads all along, while the records are handed over too (which takes long on a busy
    // machine): one that read only after would take nothing meanwhile.
    std::string got;
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
            const std::string piece = standby.Read(std::min(kPiece, expected.size() - got.size()));
            if (piece.empty())
                break; // closed
            got += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (std::uint32_t i = 0; i < kFlow; ++i)
        EXPECT_EQ(primary_->LoggedMessage(Numbered(i, kText)), 0);
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(report_.Has("E", "took no byte")) << report_.Dump();
}

// A standby that took everything it was sent owes nothing, however long the link then stays
// quiet: it is never dropped for it, and takes what comes after on the same connection.
TEST_F(PrimaryTest, AStandbyOnAQuietLinkIsNeverDropped) {
    constexpr std::uint32_t kRecords = 10;
    StartPrimary(kRecords, Settings{.link_timeout = 1000});
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(0)));
    const std::string expected = ExpectedFrames(0, kRecords);
    ASSERT_EQ(standby.Read(expected.size()), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500)); // three time-outs and more
    ASSERT_EQ(primary_->LoggedMessage(Numbered(kRecords)), 0);
    const std::string next = FrameOf(kRecords, Numbered(kRecords));
    EXPECT_EQ(standby.Read(next.size()), next);
    EXPECT_FALSE(report_.Has("E", "took no byte")) << report_.Dump();
}

// What a peer at the standby's address sends when it connects, and whether it then closes.
struct HolderCase {
    const char* name;
    std::function<void(RawSocket&, const std::string& whole)> behave;
    const char* refusal; // what the primary reports, when it ends the connection itself
    friend void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }
};

class HeldLinkTest : public PrimaryTest, public ::testing::WithParamInterface<HolderCase> {};

// Such a peer keeps the one connection from the real standby only until the whole
// announcement's deadline (or, when it closes, not at all): the standby, trying again every
// time-out, is then linked and takes every record.
TEST_P(HeldLinkTest, TheRealStandbyIsLinkedSoonAfter) {
    constexpr std::uint32_t kRecords = 50;
    const HolderCase& c = GetParam();
    StartPrimary(kRecords);
    RawSocket holder = ConnectStandby();
    ASSERT_TRUE(Eventually([&] { return report_.Has("D", "Connection from BACKUP WAITING IP"); }));
    c.behave(holder, AnnouncementOf(*log_));

    auto standby_log = OpenLog("standby.log");
    KOV_Backup standby(BackupMode::standby,
                       std::make_shared<StoreDataLog<DataLogStore>>(standby_log), report_);
    ASSERT_EQ(standby.Initialize(service_key_), S_OK);
    EXPECT_TRUE(Eventually([&] { return standby.ListSize() == kRecords; }))
        << standby.ListSize() << "\n"
        << report_.Dump();
    if (c.refusal) {
        EXPECT_TRUE(report_.Has("E", c.refusal)) << report_.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldLinkTest,
    ::testing::Values(
        HolderCase{"OneByte", [](RawSocket& s, const std::string&) { s.SendAll("\x01"); },
                   "TCP_Server::ListenProcess(The standby at 127.0.0.1 sent only 1 of the 4 "
                   "bytes of its count within 1000 ms of its connection; the connection is "
                   "closed and the link listens again)"},
        HolderCase{"CountAndPartOfThePlace",
                   [](RawSocket& s, const std::string& whole) { s.SendAll(whole.substr(0, 11)); },
                   "sent only its count and 7 of the 20 bytes of its place"},
        // The primary reads the announcement and nothing after it: what it leaves unread
        // must not hide the close.
        HolderCase{"AnnouncementAndMoreThenClose",
                   [](RawSocket& s, const std::string& whole) {
                       s.SendAll(whole + "more");
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                       s.Close();
                   },
                   nullptr},
        HolderCase{"CountThenThePlaceTooLateThenClose",
                   [](RawSocket& s, const std::string& whole) {
                       s.SendAll(whole.substr(0, kCountSize));
                       std::this_thread::sleep_for(CTCP_Server::kPlaceWait * 3 / 2);
                       s.SendAll(whole.substr(kCountSize));
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                       s.Close();
                   },
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A standby of an earlier version announces only a count, which a primary restarted on a
// damaged log cannot match with its own records past the damaged stretch: it says so at the
// standby's connection (once the standby could have taken the stretch as it is here, no
// longer), and serves it by the count.
struct CountCase {
    const char* name;
    std::function<std::uint32_t(std::uint32_t stretch, std::uint32_t size)> count;
    bool served_before; // a standby took the stretch's filler in this run first
    const char* report; // nullptr: none
    friend void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }
};

class CountOnDamageTest : public PrimaryTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountOnDamageTest, IsReportedWhenTheCountLiesPastTheLostStretch) {
    constexpr std::uint32_t kRecords = 1000;
    const CountCase& c = GetParam();
    StartPrimaryOnDamage(kRecords);
    const std::uint32_t stretch = IndexFrom(log_->Damage().front().offset);
    const std::uint32_t size = primary_->ListSize();
    ASSERT_GT(stretch, 5u);
    ASSERT_LT(stretch + 100, size);
    if (c.served_before) {
        RawSocket first = ConnectStandby();
        ASSERT_TRUE(first.SendAll(CountBytes(stretch - 2)));
        const std::string expected = FrameOf(stretch - 2, Numbered(stretch - 2)) +
                                     FrameOf(stretch - 1, Numbered(stretch - 1)) +
                                     FrameOf(stretch, StoredMessage());
        ASSERT_EQ(first.Read(expected.size()), expected) << report_.Dump();
        first.Close();
    }
    const std::uint32_t count = c.count(stretch, size);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(count)));
    if (count < size) {
        // Served by its count all the same.
        const std::string header = standby.Read(kFrameHeaderSize);
        ASSERT_EQ(header.size(), kFrameHeaderSize);
        EXPECT_EQ(DecodeHeader(
                      std::span<const std::uint8_t, kFrameHeaderSize>(
                          reinterpret_cast<const std::uint8_t*>(header.data()), kFrameHeaderSize))
                      .index,
                  count);
    } else {
        ASSERT_TRUE(
            Eventually([&] { return report_.Has("D", "SetPosition(" + std::to_string(count)); }));
    }
    if (c.report) {
        EXPECT_TRUE(Eventually([&] { return report_.Has("E", c.report); })) << report_.Dump();
    } else {
        EXPECT_FALSE(report_.Has("E", "announced only a count")) << report_.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CountOnDamageTest,
    ::testing::Values(
        CountCase{"BeforeTheStretch",
                  [](std::uint32_t stretch, std::uint32_t) { return stretch - 5; }, false, nullptr},
        CountCase{"AtTheStretch", [](std::uint32_t stretch, std::uint32_t) { return stretch; },
                  false, nullptr},
        CountCase{"PastTheStretch",
                  [](std::uint32_t stretch, std::uint32_t) { return stretch + 100; }, false,
                  "KOV_Backup::SetPosition(The standby announced only a count, "},
        CountCase{"JustInsideTheStretch",
                  [](std::uint32_t stretch, std::uint32_t) { return stretch + 1; }, false,
                  "KOV_Backup::SetPosition(The standby announced only a count, "},
        CountCase{"PastTheStretchTakenInThisRun",
                  [](std::uint32_t stretch, std::uint32_t) { return stretch + 100; }, true,
                  nullptr},
        CountCase{"BeyondTheLog", [](std::uint32_t, std::uint32_t size) { return size + 60; },
                  false, "KOV_Backup::SetPosition(The standby announced only a count, "}),
    [](const auto& info) { return std::string(info.param.name); });

// A primary whose log lost its last records (not yet written back when the machine
// stopped) holds fewer than a standby of an earlier version counts: served by its count,
// the standby lacks the first records stored after the restart, and the primary says so.
TEST_F(PrimaryTest, ACountBeyondWhatTheLogHeldIsReported) {
    StartPrimary(100);
    RawSocket standby = ConnectStandby();
    ASSERT_TRUE(standby.SendAll(CountBytes(160)));
    EXPECT_TRUE(Eventually([&] {
        return report_.Has("E", "KOV_Backup::SetPosition(The standby announced only a count, 160 "
                                "messages, as a standby of an earlier version does, but this "
                                "gateway knows of only 100 (its data log held 100 when it "
                                "started)");
    })) << report_.Dump();
    for (std::uint32_t i = 100; i < 161; ++i)
        ASSERT_EQ(primary_->LoggedMessage(Numbered(i)), 0);
    EXPECT_EQ(standby.Read(FrameOf(160, Numbered(160)).size()), FrameOf(160, Numbered(160)));
}

struct ModeCase {
    const char* name;
    std::function<void(KOV_Backup&)> call;
    const char* report;
};

TEST_F(StandbyTest, CallsOfTheOtherModeAreReportedAndChangeNothing) {
    WriteSettings({});
    auto log = std::make_shared<StoreDataLog<DataLogStore>>(OpenLog("x.log"));
    KOV_Backup standby(BackupMode::standby, log, report_);
    KOV_Backup primary(BackupMode::primary, log, report_);
    FrameHeader header;
    const ModeCase cases[] = {
        {"LoggedMessage on a standby", [](KOV_Backup& b) { b.LoggedMessage(StoredMessage()); },
         "LoggedMessage(Illegal state. This function must be called only for ACTIVE_MVR)"},
        {"SetPosition on a standby", [](KOV_Backup& b) { b.SetPosition(3); },
         "SetPosition(Illegal state. This function must be called only for ACTIVE_MVR)"},
    };
    for (const auto& c : cases) {
        c.call(standby);
        EXPECT_TRUE(report_.Has("R 1352", c.report)) << c.name;
    }
    EXPECT_EQ(standby.ListSize(), 0u);
    primary.ReceivedMessage(header, "MB");
    EXPECT_TRUE(report_.Has("R " + std::to_string(KOV_E_FAILURE), "only for WAITING_MVR"));
    EXPECT_EQ(primary.ListSize(), 0u);
}

struct TimeoutCase {
    const char* name;
    std::optional<DWORD> stored;
    DWORD expected;
    bool warned;
};

TEST_F(StandbyTest, TheQueueTimeOutHasADefaultAndAFloor) {
    const TimeoutCase cases[] = {
        {"missing", std::nullopt, 20000, true},
        {"below the floor", 500, 1000, false},
        {"as given", 3000, 3000, false},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.server_port = 0; // the link stays off
        WriteSettings(settings);
        HKEY key = nullptr;
        RegOpenKeyExW(service_key_, u"Private", 0, KEY_ALL_ACCESS, &key);
        if (c.stored)
            mvr::registry::SetDWORDValue(key, u"BackupTimeout", *c.stored);
        else
            RegDeleteValueW(key, u"BackupTimeout");
        RegCloseKey(key);
        RecordingReport report;
        KOV_Backup backup(BackupMode::primary,
                          std::make_shared<StoreDataLog<DataLogStore>>(OpenLog("t.log")), report);
        ASSERT_EQ(backup.Initialize(service_key_), S_OK) << c.name;
        EXPECT_EQ(backup.QueueTimeout(), c.expected) << c.name;
        EXPECT_EQ(report.Has("W", "Illegal or Missing <BackupTimeout>"), c.warned) << c.name;
    }
}

// A time-out of 0 would have the socket threads spin: each wait has a floor, and a value
// raised to it is reported. The link works at the floor.
TEST_F(StandbyTest, TheLinksTimeOutsAreRaisedToTheirFloorsWithAWarning) {
    Settings settings;
    settings.server_port = FreePort();
    settings.link_timeout = 0;
    settings.queue_timeout = 0;
    WriteSettings(settings);
    KOV_Backup primary(BackupMode::primary,
                       std::make_shared<StoreDataLog<DataLogStore>>(OpenLog("p.log")), report_);
    auto standby_log = OpenLog("s.log");
    KOV_Backup standby(BackupMode::standby,
                       std::make_shared<StoreDataLog<DataLogStore>>(standby_log), report_);
    ASSERT_EQ(primary.Initialize(service_key_), S_OK);
    ASSERT_EQ(standby.Initialize(service_key_), S_OK);
    ASSERT_EQ(primary.LoggedMessage(Numbered(0)), 0);
    EXPECT_TRUE(Eventually([&] { return standby.ListSize() == 1; })) << report_.Dump();
    EXPECT_EQ(primary.QueueTimeout(), KOV_Backup::kMinTimeout);
    for (const char* text :
         {"CMCTService::Initialize: <BackupTimeout> of 0 ms is below 1000 ms; 1000 ms is used",
          "CTCP_Server::Initialize(): <BackupServerTimeout> of 0 ms is below 10 ms; 10 ms is used",
          "TCP_Client::Initialize(): <BackupClientTimeout> of 0 ms is below 10 ms; 10 ms is used"})
        EXPECT_TRUE(report_.Has("W " + std::to_string(E_INVALIDARG), text)) << text;
}

TEST_F(StandbyTest, AMissingPrivateKeyFailsInitialisation) {
    KOV_Backup backup(BackupMode::standby,
                      std::make_shared<StoreDataLog<DataLogStore>>(OpenLog("p.log")), report_);
    EXPECT_EQ(backup.Initialize(service_key_), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(report_.Has("E", "Registry Open Error for Private section <0x80070002>"));
}

} // namespace
} // namespace mvr4::server::backup::test
