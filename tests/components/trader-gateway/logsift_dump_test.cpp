// The log tool reads what the trader writes: a session logged by the trader, with the
// clock fixed, dumped by the real logsift and compared with its golden output.
// MVR_WRITE_GOLDEN=1 rewrites the golden file from the current output.
#include "trader_fixture.h"

#include "interfaces/message_kinds.h"
#include "platform/process/process.h"

#include <cstdlib>
#include <fstream>

namespace mvr::trader::test {
namespace {

constexpr std::uint64_t kNoon = 134179632000000000ULL; // 14 March 2026 12:00 UTC

class LogsiftDump : public TraderTest, public ::testing::WithParamInterface<bool> {};

// Also when the session was logged after the log had grown past its configured size: the
// dump reads past the record that used up the space.
TEST_P(LogsiftDump, TheTradersLogDumpsAsItsGoldenFile) {
    time::Clock::SetFixed(kNoon);
    if (GetParam())
        UseUpLog(100 * 1048576);
    ASSERT_EQ(Start(), S_OK);
    Logon();
    ASSERT_EQ(FromClient(
                  "35=D|", 2,
                  "11=G1|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|"
                  "60=20260314-12:00:00|"),
              S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    ASSERT_EQ(FromClient("35=1|", 3, "112=DUMP|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    trader_->Terminate(VARIANT_FALSE);
    const std::string log = LogPath().string();
    ASSERT_NE(log.find("S1_20260314.log"), std::string::npos);

    process::Options run;
    run.argv = {(BinaryDir() / "logsift").string(), "-i", log, "-fl", "-v", "2"};
    run.capture_output = true;
    run.capture_error = true;
    const process::Result result = process::Run(run);
    ASSERT_TRUE(result.ok()) << result.error;
    const std::filesystem::path golden =
        std::filesystem::path(MVR_TRADER_FIXTURES) / "trader_log_v2.golden";
    std::string dump = result.output;
    if (GetParam()) {
        const std::string used_up = dump.substr(0, dump.find('\n') + 1);
        EXPECT_NE(used_up.find("(SELF_DIR,"), std::string::npos) << used_up;
        dump.erase(0, used_up.size());
    }
    if (std::getenv("MVR_WRITE_GOLDEN"))
        std::ofstream(golden, std::ios::binary) << dump;
    EXPECT_EQ(dump, mvr::test::ReadAll(golden));
}

INSTANTIATE_TEST_SUITE_P(Logs, LogsiftDump, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Grown" : "Fresh");
});

} // namespace
} // namespace mvr::trader::test
