// A primary and a standby over loopback, the primary storing through the real compound
// store: what the primary's data log holds ends up in the standby's data log, in the same
// order, across a restart of either side.
#include "standby_fixture.h"

#include "quillion/store/compound_store.h"
#include "quillion/store/kov_serial.h"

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
        Settings settings;
        settings.server_port = FreePort();
        WriteSettings(settings);
        primary_log_ = OpenLog("primary.log");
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
        standby_log_ = std::make_shared<DataLogStore>((dir_ / "standby.log").string(), 8u << 20);
        standby_ = std::make_unique<KOV_Backup>(
            BackupMode::standby, std::make_shared<StoreDataLog<DataLogStore>>(standby_log_),
            report_);
        ASSERT_EQ(standby_->Initialize(service_key_), S_OK);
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

} // namespace
} // namespace mvr4::server::backup::test
