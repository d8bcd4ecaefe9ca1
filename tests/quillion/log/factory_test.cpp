/*
 * Tests that the logger getters share one installed logger. The first creator that succeeds
 * installs its kind, and each later getter returns that same instance without building anything or
 * touching its path. The debug logger is held apart from that holder, and GetLogger returns it
 * until something is installed. A creation that throws installs nothing, so a later call can still
 * install. Each case gets a temporary directory for log paths and a trace log size set around it.
 */
#include "quillion/log/factory.h"

#include "quillion/log/trace_logger.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

// Every case runs in a process of its own, so each starts with empty holders.
namespace quillion {
namespace {

class Factory : public ::testing::Test {
protected:
    // Keeps any memory-mapped log these cases create at 64 KiB instead of its full size; TearDown
    // puts the size back to 0.
    void SetUp() override { testing::SetTraceLogFileSize(64 * 1024); }
    void TearDown() override { testing::SetTraceLogFileSize(0); }
    test::TempDir dir_;
};

// Installing a memory-map logger changes what GetLogger returns, but GetDebugLogger keeps handing
// out the same debug instance.
TEST_F(Factory, GetLoggerIsTheDebugLoggerUntilOneIsInstalled) {
    const auto debug = GetDebugLogger();
    ASSERT_NE(dynamic_cast<DebugLogger*>(debug.get()), nullptr);
    EXPECT_EQ(GetLogger(), debug);
    EXPECT_EQ(GetDebugLogger(), debug);

    const auto mapped = GetMemoryMapLogger(dir_.File("a.log"));
    EXPECT_NE(dynamic_cast<MemoryMapLogger*>(mapped.get()), nullptr);
    EXPECT_EQ(GetLogger(), mapped);
    EXPECT_EQ(GetDebugLogger(), debug);
}

// Once the null logger is installed, the file creators return it and never touch their paths,
// which is why b.log and c.log must not exist.
TEST_F(Factory, FirstCreatorWinsAndLaterCallsCreateNothing) {
    const auto null = GetNullLogger();
    ASSERT_NE(dynamic_cast<NullLogger*>(null.get()), nullptr);
    EXPECT_EQ(GetMemoryMapLogger(dir_.File("b.log")), null);
    EXPECT_EQ(GetCachedFileLogger(dir_.File("c.log")), null);
    EXPECT_EQ(GetLogger(), null);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("b.log")));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("c.log")));
}

TEST_F(Factory, CachedFileLoggerInstalledFirst) {
    const auto cached = GetCachedFileLogger(dir_.File("c.log"));
    EXPECT_NE(dynamic_cast<CachedFileLogger*>(cached.get()), nullptr);
    EXPECT_EQ(GetNullLogger(), cached);
    EXPECT_EQ(GetLogger(), cached);
}

// The missing directory makes creation throw; afterwards GetLogger still falls back to the debug
// logger, and the next creator can still install.
TEST_F(Factory, FailedCreationInstallsNothingAndALaterCallTriesAgain) {
    EXPECT_THROW(GetCachedFileLogger(dir_.File("no/such/dir/c.log")), std::runtime_error);
    EXPECT_NE(dynamic_cast<DebugLogger*>(GetLogger().get()), nullptr);
    const auto mapped = GetMemoryMapLogger(dir_.File("a.log"));
    EXPECT_NE(dynamic_cast<MemoryMapLogger*>(mapped.get()), nullptr);
    EXPECT_EQ(GetLogger(), mapped);
}

// Eight threads race, even indices asking for a memory-map logger and odd ones for a null logger;
// whichever kind wins, every thread must get the one pointer.
TEST_F(Factory, ConcurrentFirstCallsCreateOneLogger) {
    std::vector<std::shared_ptr<WideLogger>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back(
            [&, i] { got[i] = i % 2 ? GetNullLogger() : GetMemoryMapLogger(dir_.File("a.log")); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& logger : got)
        EXPECT_EQ(logger, got[0]);
}

} // namespace
} // namespace quillion
