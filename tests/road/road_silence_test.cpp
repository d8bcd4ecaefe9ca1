// A gateway that stops answering (KOV_Service held with SIGSTOP), through the real processes
// and a QuickFIX client on the system's dictionary: the client's session goes on and its
// orders are answered within their bound while a call to the gateway waits; the refusals made
// while the client is away reach it, sent again, when it logs on again; and orders waiting
// when the host stops are refused, stored and sent again at the client's next logon.
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace mvr::road {
namespace {

// Longer than the whole test: a call of the trader's to the stopped gateway stays under way.
constexpr std::uint32_t kCallTimeoutMs = 300'000;
constexpr auto kClientPatience = std::chrono::seconds(180);
// The trader's text for a message that waited longer than its bound for the gateway.
constexpr const char* kLateRefusal = "The gateway did not take the message within 10 s";
// The end of the trader's refusal of a message it did not send.
constexpr const char* kNotSent = "was not sent.";

// A gateway stopped by the test runs again whatever happens to the test.
class Frozen {
public:
    explicit Frozen(RoadProcess& gateway) : gateway_(gateway) { gateway_.Signal(SIGSTOP); }
    ~Frozen() { Thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    void Thaw() {
        if (std::exchange(frozen_, false))
            gateway_.Signal(SIGCONT);
    }

private:
    RoadProcess& gateway_;
    bool frozen_ = true;
};

class RoadSilenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig_.StartExchange(), "") << rig_.Story();
        ASSERT_EQ(rig_.StartPrimary(), "") << rig_.Story();
        // The client's Logon is answered only once the gateway is logged in to the exchange.
        ASSERT_TRUE(rig_.Primary()->Logs("Connection with COMMS(CID=0) established"))
            << rig_.Story();
    }
    // `leaving`: the host will be stopped while a call of its trader's still waits on the
    // stopped gateway. No thread is killed: that call is still under way as the host exits,
    // and what its thread holds (the remote layer's per-thread state, made on its first call)
    // is still held then, which the leak check at exit would count.
    void StartHost(bool leaving = false) {
        std::vector<std::pair<std::string, std::string>> environment;
        if (leaving) {
            const char* options = std::getenv("ASAN_OPTIONS");
            environment.emplace_back("ASAN_OPTIONS",
                                     std::string(options ? options : "") + ":detect_leaks=0");
        }
        ASSERT_EQ(rig_.StartHost(std::move(environment)), "") << rig_.Story();
    }
    // The client's first steps: logs on and has an order answered, then waits for the test
    // to stop the gateway.
    std::vector<std::string> Before(std::vector<std::string> then) const {
        std::vector<std::string> steps{"logon", "order:W0", "report:W0", "hold:" + Hold()};
        steps.insert(steps.end(), then.begin(), then.end());
        return steps;
    }
    std::string Hold() const { return (rig_.Dir() / "frozen").string(); }
    // Stops the gateway once the client waits for it, and lets the client go on.
    std::unique_ptr<Frozen> FreezeWhenHeld(RoadProcess& client) {
        if (!client.Says("STEP hold"))
            return nullptr;
        auto frozen = std::make_unique<Frozen>(*rig_.Primary());
        std::ofstream(Hold()) << "now\n";
        return frozen;
    }

    RoadRig rig_{RoadOptions{.call_timeout_ms = kCallTimeoutMs}};
};

// The gateway stops answering under a live session: the client's TestRequest is answered at
// once, its orders are refused at their bound, and its Logout is answered, all while the
// trader's call to the gateway still waits.
TEST_F(RoadSilenceTest, TheSessionGoesOnWhileTheGatewayDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    // The first order's call is under way when the gateway stops; the others wait behind it.
    auto client = rig_.Client("client", Before({"order:W1", "order:W2", "order:W3", "ask:HELD:5",
                                                "rejected:2:25", "logoutanswered:5"}));
    const auto frozen = FreezeWhenHeld(*client);
    ASSERT_TRUE(frozen) << client->Output() << rig_.Story();
    EXPECT_EQ(client->Wait(kClientPatience), 0) << client->Output() << rig_.Story();
    const std::string out = client->Output();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_NE(out.find(kLateRefusal), std::string::npos) << out;
}

// The client goes away while its orders wait for the gateway, which does not answer; the
// trader refuses them while it is away. When the client logs on again and asks for what it
// missed, it gets each refusal again (PossDupFlag Y), not a gap fill over them.
TEST_F(RoadSilenceTest, RefusalsMadeWhileTheClientIsAwayAreSentAgainAtItsNextLogon) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    auto away = rig_.Client("away", Before({"order:W1", "order:W2", "order:W3", "drop"}));
    auto frozen = FreezeWhenHeld(*away);
    ASSERT_TRUE(frozen) << away->Output() << rig_.Story();
    EXPECT_EQ(away->Wait(kClientPatience), 0) << away->Output() << rig_.Story();
    ASSERT_TRUE(rig_.Host()->Logs(kLateRefusal)) << rig_.Story();
    frozen->Thaw();
    auto back = rig_.Client("back", {"logon", "resentrejects:2", "logout"});
    EXPECT_EQ(back->Wait(kClientPatience), 0) << back->Output() << rig_.Story();
    EXPECT_NE(back->Output().find(kLateRefusal), std::string::npos) << back->Output();
}

// The host stops while the client's orders wait for the gateway, which does not answer: each
// is refused and the refusal stored as the trader stops, so the client, logging on to the
// host started again, gets it when it asks for what it missed.
TEST_F(RoadSilenceTest, OrdersWaitingWhenTheHostStopsAreRefusedAndSentAgainAtTheNextLogon) {
    ASSERT_NO_FATAL_FAILURE(StartHost(true));
    // The TestRequest's answer shows the trader has taken the orders before it.
    auto before = rig_.Client(
        "before", Before({"order:W1", "order:W2", "order:W3", "ask:TAKEN:5", "disconnected"}));
    auto frozen = FreezeWhenHeld(*before);
    ASSERT_TRUE(frozen) << before->Output() << rig_.Story();
    ASSERT_TRUE(before->Says("STEP disconnected")) << before->Output() << rig_.Story();
    EXPECT_EQ(rig_.StopHost(), 0) << rig_.Story();
    EXPECT_EQ(before->Wait(kClientPatience), 0) << before->Output() << rig_.Story();
    frozen->Thaw();
    ASSERT_NO_FATAL_FAILURE(StartHost());
    auto after = rig_.Client("after", {"logon", "resentrejects:2", "logout"});
    EXPECT_EQ(after->Wait(kClientPatience), 0) << after->Output() << rig_.Story();
    EXPECT_NE(after->Output().find(kNotSent), std::string::npos) << after->Output();
}

} // namespace
} // namespace mvr::road
