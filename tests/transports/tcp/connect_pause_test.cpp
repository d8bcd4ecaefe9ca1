// The wait before each connect attempt, as the registry sets it.
#include "connect_pause_setting.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace mvr4::server::rare::testing {
namespace {

class ConnectPauseTest : public ::testing::Test {
protected:
    // Constructing the TempDir with the Registry environment points SetConnectPause and
    // ConnectPauseMs at this test's own registry.
    mvr::test::TempDir temp_{"connectpause", mvr::test::TempEnv::Registry};
};

TEST_F(ConnectPauseTest, DefaultWithoutTheValue) {
    EXPECT_EQ(ConnectPauseMs(), kDefaultConnectPauseMs);
}

// Values above kLongestConnectPauseMs are clamped down to it; for example, 0xFFFFFFFF reads as the
// longest. Zero is kept as zero, not replaced by the default.
TEST_F(ConnectPauseTest, SetValuesUpToTheLongest) {
    struct Case {
        DWORD set;
        DWORD used;
    };
    // The cases run in order on the same value, and each write replaces the one before it.
    for (const Case c :
         {Case{50, 50}, Case{0, 0}, Case{kLongestConnectPauseMs, kLongestConnectPauseMs},
          Case{kLongestConnectPauseMs + 1, kLongestConnectPauseMs},
          Case{0xFFFFFFFF, kLongestConnectPauseMs}}) {
        SetConnectPause(c.set);
        EXPECT_EQ(ConnectPauseMs(), c.used) << c.set;
    }
}

TEST_F(ConnectPauseTest, ValueOfAnotherTypeKeepsTheDefault) {
    const auto key = CreateTransportKey();
    ASSERT_TRUE(key);
    const std::u16string name(kConnectPauseName);
    // A string holding "50" is not read as a DWORD, so ConnectPauseMs falls back to
    // kDefaultConnectPauseMs.
    ASSERT_EQ(mvr::registry::SetStringValue(key.get(), name.c_str(), u"50"), ERROR_SUCCESS);
    EXPECT_EQ(ConnectPauseMs(), kDefaultConnectPauseMs);
}

} // namespace
} // namespace mvr4::server::rare::testing
