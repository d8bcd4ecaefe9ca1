// A gateway that stops answering (KOV_Service held with SIGSTOP), through the real processes
// and a QuickFIX client on the system's dictionary: the client's session goes on and its
// orders are answered within their bound while a call to the gateway waits; the refusals made
// while the client is away reach it, sent again, when it logs on again; and orders waiting
// when the host stops are refused, stored and sent again at the client's next logon.
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

namespace mvr::road {
namespace {

// Longer than the whole test: a call of the trader's to the stopped gateway stays under way.
constexpr std::uint32_t kLongCallTimeoutMs = 300'000;
// Short enough that a call to the stopped gateway ends within the trader's stop.
constexpr std::uint32_t kShortCallTimeoutMs = 1'000;
constexpr auto kClientPatience = std::chrono::seconds(180);
constexpr auto kRefusalPatience = std::chrono::seconds(90);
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
    // The exchange, the primary logged in to it and the host, whose traders' calls to the
    // primary may take `call_timeout_ms`.
    void StartRoad(std::uint32_t call_timeout_ms) {
        rig_.emplace(RoadOptions{.call_timeout_ms = call_timeout_ms});
        ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        // The client's Logon is answered only once the gateway is logged in to the exchange.
        ASSERT_TRUE(rig_->Primary()->Logs("Connection with COMMS(CID=0) established"))
            << rig_->Story();
        ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    }
    // The client's first steps: logs on and has an order answered, then waits for the test
    // to stop the gateway.
    std::vector<std::string> Before(std::vector<std::string> then) const {
        std::vector<std::string> steps{"logon", "order:W0", "report:W0", "hold:" + Hold()};
        steps.insert(steps.end(), then.begin(), then.end());
        return steps;
    }
    std::string Hold() const { return (rig_->Dir() / "frozen").string(); }
    // Stops the gateway once the client waits for it, and lets the client go on.
    std::unique_ptr<Frozen> FreezeWhenHeld(RoadProcess& client) {
        if (!client.Says("STEP hold"))
            return nullptr;
        auto frozen = std::make_unique<Frozen>(*rig_->Primary());
        std::ofstream(Hold()) << "now\n";
        return frozen;
    }
    // Waits until the host has reported `text` at least `times` times.
    bool HostReports(const std::string& text, int times) {
        const auto until = std::chrono::steady_clock::now() + kRefusalPatience;
        for (;;) {
            const std::string events = rig_->Host()->EventLogText();
            int n = 0;
            for (auto at = events.find(text); at != std::string::npos;
                 at = events.find(text, at + 1))
                ++n;
            if (n >= times)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::optional<RoadRig> rig_;
};

// The gateway stops answering under a live session: the client's TestRequest is answered at
// once, its orders are refused at their bound, and its Logout is answered, all while the
// trader's call to the gateway still waits.
TEST_F(RoadSilenceTest, TheSessionGoesOnWhileTheGatewayDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartRoad(kLongCallTimeoutMs));
    // The first order's call is under way when the gateway stops; the others wait behind it.
    auto client = rig_->Client("client", Before({"order:W1", "order:W2", "order:W3", "ask:HELD:5",
                                                 "rejected:2:25", "logoutanswered:5"}));
    const auto frozen = FreezeWhenHeld(*client);
    ASSERT_TRUE(frozen) << client->Output() << rig_->Story();
    EXPECT_EQ(client->Wait(kClientPatience), 0) << client->Output() << rig_->Story();
    const std::string out = client->Output();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_NE(out.find(kLateRefusal), std::string::npos) << out;
}

// The client goes away while its orders wait for the gateway, which does not answer; the
// trader refuses them while it is away. When the client logs on again and asks for what it
// missed, it gets each refusal again (PossDupFlag Y), not a gap fill over them.
TEST_F(RoadSilenceTest, RefusalsMadeWhileTheClientIsAwayAreSentAgainAtItsNextLogon) {
    ASSERT_NO_FATAL_FAILURE(StartRoad(kLongCallTimeoutMs));
    auto away = rig_->Client("away", Before({"order:W1", "order:W2", "order:W3", "drop"}));
    auto frozen = FreezeWhenHeld(*away);
    ASSERT_TRUE(frozen) << away->Output() << rig_->Story();
    EXPECT_EQ(away->Wait(kClientPatience), 0) << away->Output() << rig_->Story();
    // Two of them at least wait behind the first, whose call is under way.
    ASSERT_TRUE(HostReports(kLateRefusal, 2)) << rig_->Story();
    frozen->Thaw();
    auto back = rig_->Client("back", {"logon", "resentrejects:2", "logout"});
    EXPECT_EQ(back->Wait(kClientPatience), 0) << back->Output() << rig_->Story();
    EXPECT_NE(back->Output().find(kLateRefusal), std::string::npos) << back->Output();
}

// The host stops while the client's orders wait for the gateway, which does not answer (the
// trader sends nothing more once a call ran out of time, and asks whether it answers): each
// is refused and the refusal stored as the trader stops, within its bound, so the client,
// logging on to the host started again, gets it when it asks for what it missed.
TEST_F(RoadSilenceTest, OrdersWaitingWhenTheHostStopsAreRefusedAndSentAgainAtTheNextLogon) {
    ASSERT_NO_FATAL_FAILURE(StartRoad(kShortCallTimeoutMs));
    // The TestRequest's answer shows the trader has taken the orders before it.
    auto before = rig_->Client(
        "before", Before({"order:W1", "order:W2", "order:W3", "ask:TAKEN:5", "disconnected"}));
    auto frozen = FreezeWhenHeld(*before);
    ASSERT_TRUE(frozen) << before->Output() << rig_->Story();
    ASSERT_TRUE(before->Says("STEP disconnected")) << before->Output() << rig_->Story();
    EXPECT_EQ(rig_->StopHost(), 0) << rig_->Story();
    EXPECT_EQ(before->Wait(kClientPatience), 0) << before->Output() << rig_->Story();
    frozen->Thaw();
    ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    auto after = rig_->Client("after", {"logon", "resentrejects:2", "logout"});
    EXPECT_EQ(after->Wait(kClientPatience), 0) << after->Output() << rig_->Story();
    EXPECT_NE(after->Output().find(kNotSent), std::string::npos) << after->Output();
}

} // namespace
} // namespace mvr::road
