// A primary and a standby over loopback: what the primary stores from several threads ends
// up in the standby's data log, in the primary's list order, also across a standby restart.
#include "standby_fixture.h"

namespace mvr4::server::backup::test {
namespace {

class EndToEndTest : public StandbyTest {};

std::vector<StoredMessage> Records(const DataLogStore& log) {
    std::vector<StoredMessage> out;
    for (auto it = log.begin(); it != log.end(); ++it)
        out.push_back(*it);
    return out;
}

TEST_F(EndToEndTest, TheStandbysDataLogEqualsThePrimarysListAcrossARestart) {
    Settings settings;
    settings.server_port = FreePort();
    WriteSettings(settings);

    auto primary_log = OpenLog("primary.log");
    auto primary = std::make_unique<KOV_Backup>(
        BackupMode::primary, std::make_shared<StoreDataLog<DataLogStore>>(primary_log), report_);
    ASSERT_EQ(primary->Initialize(service_key_), S_OK);

    const std::string standby_path = (dir_ / "standby.log").string();
    auto start_standby = [&](std::shared_ptr<DataLogStore>& log) {
        log = std::make_shared<DataLogStore>(standby_path, 8u << 20);
        auto standby = std::make_unique<KOV_Backup>(
            BackupMode::standby, std::make_shared<StoreDataLog<DataLogStore>>(log), report_);
        EXPECT_EQ(standby->Initialize(service_key_), S_OK);
        return standby;
    };
    std::shared_ptr<DataLogStore> standby_log;
    auto standby = start_standby(standby_log);

    constexpr int kThreads = 4;
    constexpr std::uint32_t kPerThread = 500;
    std::vector<std::thread> writers;
    std::atomic<std::uint32_t> stored{0};
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                const StoredMessage m = Numbered(static_cast<std::uint32_t>(t) * kPerThread + i);
                // The list first, then the data log, as the store does.
                primary->Put(m);
                primary_log->Put(m);
                stored.fetch_add(1);
            }
        });
    // Restart the standby while the primary is storing.
    ASSERT_TRUE(Eventually([&] { return stored.load() > kThreads * kPerThread / 3; }));
    standby.reset();
    standby_log.reset();
    standby = start_standby(standby_log);
    for (auto& w : writers)
        w.join();

    const std::uint32_t total = kThreads * kPerThread;
    ASSERT_EQ(primary->ListSize(), total);
    ASSERT_TRUE(Eventually([&] { return standby->ListSize() == total; }, std::chrono::seconds(60)))
        << standby->ListSize();
    ASSERT_TRUE(Eventually([&] { return Records(*standby_log).size() == total; }));

    // Byte for byte in the primary's list order (which two threads storing at once may
    // have put apart from its data log's order).
    const auto replicated = Records(*standby_log);
    for (std::uint32_t i = 0; i < total; ++i)
        ASSERT_EQ(replicated[i], *primary->ListEntry(i)) << i;
}

// A clean stop of the primary right after it stored its last records (a session's closing
// pair) still hands them to the standby.
TEST_F(EndToEndTest, APrimaryStoppedAtOnceStillHandsOverItsLastRecords) {
    Settings settings;
    settings.server_port = FreePort();
    WriteSettings(settings);

    auto primary_log = OpenLog("primary.log");
    auto primary = std::make_unique<KOV_Backup>(
        BackupMode::primary, std::make_shared<StoreDataLog<DataLogStore>>(primary_log), report_);
    ASSERT_EQ(primary->Initialize(service_key_), S_OK);
    auto standby_log = std::make_shared<DataLogStore>((dir_ / "standby.log").string(), 8u << 20);
    auto standby = std::make_unique<KOV_Backup>(
        BackupMode::standby, std::make_shared<StoreDataLog<DataLogStore>>(standby_log), report_);
    ASSERT_EQ(standby->Initialize(service_key_), S_OK);

    // Connected: a first record arrives.
    primary->Put(Numbered(0));
    ASSERT_TRUE(Eventually([&] { return standby->ListSize() == 1; })) << standby->ListSize();

    constexpr std::uint32_t kLast = 200;
    for (std::uint32_t i = 1; i <= kLast; ++i)
        primary->Put(Numbered(i));
    primary.reset(); // at once, with records still queued
    ASSERT_TRUE(Eventually([&] { return standby->ListSize() == kLast + 1; }))
        << standby->ListSize();
}

} // namespace
} // namespace mvr4::server::backup::test
