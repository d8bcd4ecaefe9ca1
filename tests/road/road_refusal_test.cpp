// Logons refused while the exchange is away, through the real processes and QuickFIX clients on
// the system's dictionary that log on again each second: one whose application sends an order
// each time its engine says it is logged on, as many trading applications do, and one that does
// not. The trader asks for what a client sends while it cannot read it (SendResendOnLogon).
// Once the exchange is back the client's session is clean: every order it sent is answered
// once, its TestRequest and its Logout are answered, the trader asked for the client's gap once
// rather than in every refused session, and no order was sent more than once again.
#include "interfaces/message_enums.h"
#include "tests/road/road_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace mvr::road {
namespace {

// Run with a client that sends an order at each logon, and with one that does not.
class RoadRefusalTest : public ::testing::TestWithParam<bool> {
protected:
    static constexpr auto kClientPatience = std::chrono::seconds(400);
    static constexpr auto kRefusalPatience = std::chrono::seconds(120);
    // What the primary logs once it is logged in to the exchange, and once it has seen the
    // line go.
    static constexpr const char* kConnected = "Connection with COMMS(CID=0) established";
    static constexpr const char* kLineGone = "Network problem. Disconnecting from COMS";
    // What the Logout of a Logon refused for the exchange's absence says.
    static constexpr const char* kExchangeAway = "(MVR -> COMMS)";
    // Logons the trader refuses before the exchange comes back.
    static constexpr std::size_t kRefusedLogons = 4;

    // The trader's messages to the client of `type`, as its log holds them, those whose text
    // holds `text` when one is named.
    std::size_t Sent(MessageType type, const char* text = "") const {
        std::size_t n = 0;
        for (const auto& log : rig_->TraderLogs())
            for (const auto& record : ReadTraderLog(log))
                if (record.kind == static_cast<std::uint32_t>(trader::LogKind::output) &&
                    record.type == type && record.text.find(text) != std::string::npos)
                    ++n;
        return n;
    }
    bool AwaitSent(MessageType type, std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + kRefusalPatience;
        while (Sent(type) < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::optional<RoadRig> rig_;
};

// How many NewOrderSingles a client's output shows it sent, and for how many orders.
struct OrdersSent {
    std::size_t messages = 0;
    std::set<std::string> orders;
};
OrdersSent SentOrders(const std::string& output) {
    OrdersSent sent;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("OUT ", 0) != 0 || line.find("|35=D|") == std::string::npos)
            continue;
        ++sent.messages;
        const auto id = line.find("|11=");
        if (id != std::string::npos)
            sent.orders.insert(line.substr(id + 4, line.find('|', id + 4) - id - 4));
    }
    return sent;
}

TEST_P(RoadRefusalTest, AClientWhoseLogonsWereRefusedHasACleanSessionOnceTheExchangeIsBack) {
    rig_.emplace(RoadOptions{.send_resend_on_logon = true});
    ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
    ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Primary()->Logs(kConnected)) << rig_->Story();
    ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    // No order reaches the exchange before it goes: started again, it numbers its session from
    // the start, which the gateway takes only while it has had no more than its statuses.
    ASSERT_EQ(rig_->StopExchange(), 0) << rig_->Story();
    ASSERT_TRUE(rig_->Primary()->Logs(kLineGone)) << rig_->Story();

    const auto back = rig_->Dir() / "back";
    auto client = rig_->ComebackClient("desk", "K", back, GetParam());
    ASSERT_TRUE(AwaitSent(LOGOUT_MESSAGE_TYPE, kRefusedLogons))
        << client->Output() << rig_->Story();
    ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Primary()->LogsTimes(kConnected, 2)) << rig_->Story();
    std::ofstream(back) << "back\n";

    EXPECT_EQ(client->Wait(kClientPatience), 0) << client->Output() << rig_->Story();
    const std::string out = client->Output();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    // The gap the refused sessions leave is asked for in a session the trader takes, once.
    const std::size_t taken = Sent(LOGON_MESSAGE_TYPE) - Sent(LOGOUT_MESSAGE_TYPE, kExchangeAway);
    EXPECT_LE(Sent(RESEND_REQUEST_MESSAGE_TYPE), taken) << out;
    // An order the trader never read is sent again once, when it is asked for.
    const OrdersSent sent = SentOrders(out);
    EXPECT_LE(sent.messages, 2 * sent.orders.size()) << out;
}

INSTANTIATE_TEST_SUITE_P(Clients, RoadRefusalTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "OrderOnLogon" : "Plain");
});

} // namespace
} // namespace mvr::road
