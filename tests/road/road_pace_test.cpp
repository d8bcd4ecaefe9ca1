// A client whose orders outrun the gateway, through the real processes and a QuickFIX client
// on the system's dictionary: while the gateway takes messages, however slowly (held still a
// few seconds at a time), the orders wait their turn and the client is slowed by its line;
// none is refused and every one is answered.
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

// More than the trader lets wait for the gateway at once.
constexpr int kPaceOrders = 1200;
// The gateway stands still this long, a few times, with a moment between: each time shorter
// than the trader's bound on a gateway that takes nothing.
constexpr auto kPaceStill = std::chrono::seconds(3);
constexpr auto kPaceMoving = std::chrono::seconds(1);
constexpr int kPacePauses = 3;
// Longer than any call the trader makes to the gateway while it stands still.
constexpr std::uint32_t kPaceCallTimeoutMs = 60'000;
constexpr auto kPacePatience = std::chrono::seconds(240);

// Holds a process still with SIGSTOP; it runs again whatever happens to the test.
class Pausing {
public:
    explicit Pausing(RoadProcess& process) : process_(process) { Pause(); }
    ~Pausing() { Resume(); }
    Pausing(const Pausing&) = delete;
    Pausing& operator=(const Pausing&) = delete;
    void Pause() {
        if (!std::exchange(paused_, true))
            process_.Signal(SIGSTOP);
    }
    void Resume() {
        if (std::exchange(paused_, false))
            process_.Signal(SIGCONT);
    }

private:
    RoadProcess& process_;
    bool paused_ = false;
};

// The client's lines that say how its orders were answered.
std::string BurstAnswers(const std::string& output) {
    std::istringstream lines(output);
    std::string said;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("BURST", 0) == 0 || line.rfind("REFUSED", 0) == 0 ||
            line.rfind("BADSTATE", 0) == 0 || line.rfind("FAILED", 0) == 0)
            said += line + "\n";
    return said;
}

TEST(RoadPaceTest, OrdersOutrunningAPausingGatewayWaitTheirTurnAndAreAllAnswered) {
    RoadRig rig(RoadOptions{.call_timeout_ms = kPaceCallTimeoutMs});
    ASSERT_EQ(rig.StartExchange(), "") << rig.Story();
    ASSERT_EQ(rig.StartPrimary(), "") << rig.Story();
    // The client's Logon is answered only once the gateway is logged in to the exchange.
    ASSERT_TRUE(rig.Primary()->Logs("Connection with COMMS(CID=0) established")) << rig.Story();
    ASSERT_EQ(rig.StartHost(), "") << rig.Story();
    const auto go = rig.Dir() / "burst";
    auto client = rig.BurstClient(0, "client", kPaceOrders, "B", go);
    ASSERT_TRUE(client->Says("HOLDING")) << client->Output() << rig.Story();
    {
        // The orders find the gateway still, then moving a moment at a time.
        Pausing gateway(*rig.Primary());
        std::ofstream(go) << "now\n";
        for (int n = 1; n <= kPacePauses; ++n) {
            std::this_thread::sleep_for(kPaceStill);
            gateway.Resume();
            if (n < kPacePauses) {
                std::this_thread::sleep_for(kPaceMoving);
                gateway.Pause();
            }
        }
    }
    EXPECT_EQ(client->Wait(kPacePatience), 0) << BurstAnswers(client->Output()) << rig.Story();
    const std::string answers = BurstAnswers(client->Output());
    EXPECT_NE(answers.find("BURST 1200 ANSWERED 1200 REFUSED 0 "), std::string::npos) << answers;
}

} // namespace
} // namespace mvr::road
