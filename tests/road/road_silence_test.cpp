// A gateway that stops answering (KOV_Service held with SIGSTOP), through the real processes
// and a QuickFIX client on the system's dictionary: the client's session goes on and its
// orders are answered within their bound while a call to the gateway waits; the refusals made
// while the client is away reach it, sent again, when it logs on again, however many of its
// Logons the exchange's absence refused before; and orders waiting when the host stops are
// refused, stored and sent again at the client's next logon.
#include "interfaces/message_enums.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mvr::road {
namespace {

// Longer than the whole test: a call of the trader's to the stopped gateway stays under way.
constexpr std::uint32_t kLongCallTimeoutMs = 300'000;
// Short enough that a call to the stopped gateway ends within the trader's stop.
constexpr std::uint32_t kShortCallTimeoutMs = 1'000;
constexpr auto kClientPatience = std::chrono::seconds(180);
constexpr auto kRefusalPatience = std::chrono::seconds(90);
// What the primary logs once it is logged in to the exchange, and once it has seen the line go.
constexpr const char* kConnected = "Connection with COMMS(CID=0) established";
constexpr const char* kLineGone = "Network problem. Disconnecting from COMS";
// Orders a client sends before it goes away, each of them refused while it is away.
constexpr int kAwayOrders = 200;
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
        ASSERT_TRUE(rig_->Primary()->Logs(kConnected)) << rig_->Story();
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

    // The refusals the trader has numbered and logged (session Rejects to the client).
    std::size_t StoredRefusals() const {
        std::size_t n = 0;
        for (const auto& log : rig_->TraderLogs())
            for (const auto& record : ReadTraderLog(log))
                if (record.kind == static_cast<std::uint32_t>(trader::LogKind::output) &&
                    record.type == REJECT_MESSAGE_TYPE)
                    ++n;
        return n;
    }
    bool AwaitStoredRefusals(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + kRefusalPatience;
        while (StoredRefusals() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::optional<RoadRig> rig_;
};

// A field's value in a message a client printed ("|<tag>=<value>|"); empty when absent.
std::string FieldOf(const std::string& line, const std::string& tag) {
    const std::string start = "|" + tag + "=";
    const auto at = line.find(start);
    if (at == std::string::npos)
        return {};
    const auto from = at + start.size();
    return line.substr(from, line.find('|', from) - from);
}

// The lines of a client's output that print a message of `type` it received ("IN ").
std::vector<std::string> Received(const std::string& output, const std::string& type) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("IN ", 0) == 0 && FieldOf(line, "35") == type)
            lines.push_back(line);
    return lines;
}

// The orders `sender` sent that no output heard an answer to: neither a session Reject naming
// its MsgSeqNum nor an ExecutionReport naming its ClOrdID.
std::vector<std::string> Unanswered(const std::string& sender, const std::string& outputs) {
    std::set<std::string> rejected, reported;
    for (const auto& line : Received(outputs, "3"))
        rejected.insert(FieldOf(line, "45"));
    for (const auto& line : Received(outputs, "8"))
        reported.insert(FieldOf(line, "11"));
    std::vector<std::string> unanswered;
    std::istringstream in(sender);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("OUT ", 0) != 0 || FieldOf(line, "35") != "D")
            continue;
        if (!rejected.count(FieldOf(line, "34")) && !reported.count(FieldOf(line, "11")))
            unanswered.push_back(FieldOf(line, "11"));
    }
    return unanswered;
}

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

// The client goes away while its orders wait for the gateway, which does not answer, and the
// exchange is away too: the trader refuses the orders while the client is away and stores the
// refusals. The client logs on again twice while the exchange is away, each Logon refused;
// once the exchange is back its Logon is taken. Every refusal reaches it, and no order is left
// without an answer: its engine counts a Logout as the number it expects, so a Logout that
// came before what the client missed would make it skip a refusal for good.
TEST_F(RoadSilenceTest, EveryRefusalStoredWhileTheClientIsAwayReachesItThroughRefusedLogons) {
    ASSERT_NO_FATAL_FAILURE(StartRoad(kShortCallTimeoutMs));
    // No order reaches the exchange before it goes away: started again, it numbers its
    // session from the start, which the gateway takes only while it has had no more than the
    // statuses a session opens with.
    std::vector<std::string> steps{"logon", "hold:" + Hold()};
    for (int n = 1; n <= kAwayOrders; ++n)
        steps.push_back("order:A" + std::to_string(n));
    // The TestRequest's answer shows the trader has taken the orders before it.
    steps.insert(steps.end(), {"ask:TAKEN:30", "drop"});
    auto away = rig_->Client("away", steps);
    ASSERT_TRUE(away->Says("STEP hold")) << away->Output() << rig_->Story();
    ASSERT_EQ(rig_->StopExchange(), 0) << rig_->Story();
    // Held only once it knows the line is gone: the order whose call it reads as it runs
    // again is refused then, not kept for the exchange started afresh.
    ASSERT_TRUE(rig_->Primary()->Logs(kLineGone)) << rig_->Story();
    auto frozen = FreezeWhenHeld(*away);
    ASSERT_TRUE(frozen) << away->Output() << rig_->Story();
    EXPECT_EQ(away->Wait(kClientPatience), 0) << away->Output() << rig_->Story();
    // All but the first, whose call the gateway holds: that one is answered once the gateway
    // runs again and refuses it.
    ASSERT_TRUE(AwaitStoredRefusals(kAwayOrders - 1)) << StoredRefusals() << rig_->Story();
    frozen->Thaw();
    ASSERT_TRUE(AwaitStoredRefusals(kAwayOrders)) << StoredRefusals() << rig_->Story();

    auto refused = rig_->Client("refused", {"logouts:2:120", "drop"});
    EXPECT_EQ(refused->Wait(kClientPatience), 0) << refused->Output() << rig_->Story();
    ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Primary()->LogsTimes(kConnected, 2)) << rig_->Story();
    // Its own order's report comes after whatever the client asked for again.
    auto back = rig_->Client("back", {"logon", "order:B1", "report:B1", "logout"});
    EXPECT_EQ(back->Wait(kClientPatience), 0) << back->Output() << rig_->Story();
    const auto unanswered =
        Unanswered(away->Output(), away->Output() + refused->Output() + back->Output());
    EXPECT_TRUE(unanswered.empty())
        << unanswered.size() << " unanswered, the first " << unanswered.front() << "\n"
        << refused->Output() << back->Output();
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
