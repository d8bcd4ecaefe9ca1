// The exchange session of the real KOV_Service over the real TCP transport, with the exchange
// played frame by frame in this process: a same-day restart after texts of any code (and a
// standby made the primary after them), an old number that stops the gateway, a gateway
// killed the moment the exchange has an order, and frames of its own the gateway lost that
// the exchange asks for again.
#include "platform/eventlog/eventlog.h"
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/road/road_broker_fixture.h"
#include "tests/road/road_rig.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

constexpr int kWaitMs = 90000;
constexpr auto kPatience = std::chrono::seconds(90);

// A data frame's parts as the exchange reads them: SOH, length, flag, number, FirmID,
// payload, ETX.
struct TakenFrame {
    char flag = 0;
    std::uint32_t number = 0;
    std::string payload;
};

std::optional<TakenFrame> ReadTaken(const std::string& frame) {
    if (frame.size() < 18)
        return std::nullopt;
    const auto number = peers::Decimal(frame.substr(5, 8));
    if (!number)
        return std::nullopt;
    return TakenFrame{frame[4], *number, frame.substr(17, frame.size() - 18)};
}

// The exchange's side of connection 0, played by the test. Its numbers outlive a session,
// as the exchange's do.
class PlayedExchange {
public:
    explicit PlayedExchange(std::uint16_t gateway_data_port) : data_port_(gateway_data_port) {}

    std::uint16_t Port() const { return exchange_.ControlPort(); }

    // Takes the gateway's lines and its login, accepts it and says which of the gateway's
    // frames it took last; returns the last number the gateway says it received (its 406).
    std::optional<std::uint32_t> TakeLogin(std::uint32_t last_taken) {
        if (!exchange_.AcceptControl(kWaitMs) || !exchange_.ConnectData(data_port_))
            return std::nullopt;
        const auto login = exchange_.ReadControl(kWaitMs);
        if (!login || peers::ControlCode(*login) != peers::kLogin)
            return std::nullopt;
        if (!Control(peers::kLoginAccepted))
            return std::nullopt;
        return AskLastReceived(last_taken);
    }
    // Sends a 508 and reads the gateway's 406: the last number it received.
    std::optional<std::uint32_t> AskLastReceived(std::uint32_t last_taken) {
        if (!Control(peers::kLastReceived, peers::Digits(last_taken, 8)))
            return std::nullopt;
        for (;;) {
            const auto answer = exchange_.ReadControl(kWaitMs);
            if (!answer)
                return std::nullopt;
            if (peers::ControlCode(*answer) == peers::kLastReceivedRequest)
                return peers::Decimal(answer->substr(11, 8));
        }
    }
    bool Send(std::string_view payload) { return SendNumbered(next_++, payload); }
    // Asks the gateway to send its frames from `from` to `to` again (509).
    bool AskAgain(std::uint32_t from, std::uint32_t to) {
        return Control(509, peers::Digits(from, 8) + peers::Digits(to, 8));
    }
    bool SendNumbered(std::uint32_t number, std::string_view payload) {
        return exchange_.SendData(peers::SessionFrame(number, kRoadFirm, payload));
    }
    std::optional<TakenFrame> Take(int wait_ms = kWaitMs) {
        const auto frame = exchange_.ReadData(wait_ms);
        return frame ? ReadTaken(*frame) : std::nullopt;
    }
    std::uint32_t Sent() const { return next_ - 1; }

private:
    bool Control(int code, std::string_view data = {}) {
        return exchange_.SendControl(peers::ExchangeControl(++control_, code, kRoadFirm, data));
    }

    peers::FakeExchange exchange_;
    std::uint16_t data_port_;
    int control_ = 0;
    std::uint32_t next_ = 1;
};

// A text of `code` long enough for any reader, naming broker `user` at position 5.
std::string ExchangeText(std::string_view code, char user = ' ') {
    std::string text(120, '0');
    text.replace(0, 2, code);
    text[5] = user;
    return text;
}

// The exchange's accepted-order report for an order of this gateway's: its server and
// broker characters, and the origin mark that releases the order.
std::string ReplyTo(const std::string& order) {
    std::string reply = ExchangeText("TB", order[5]);
    reply.resize(240, '0');
    reply[4] = order[4];
    reply[222] = 'C';
    return reply;
}

class RoadSessionTest : public RoadBrokerTest {
protected:
    void SetUp() override {
        RoadBrokerTest::SetUp();
        exchange_ = std::make_unique<PlayedExchange>(rig_->Settings().ports.gateway_data);
        rig_->UseExchangePort(exchange_->Port());
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
    }

    // The primary started and logged in; the exchange took `last_taken` of its frames.
    // Returns the gateway's last received number.
    std::uint32_t StartAndLogIn(std::uint32_t last_taken = 0) {
        EXPECT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        return LogIn(last_taken);
    }
    // The login of a gateway started by the test; its last received number.
    std::uint32_t LogIn(std::uint32_t last_taken = 0) {
        const auto last = exchange_->TakeLogin(last_taken);
        EXPECT_TRUE(last) << rig_->Story();
        return last.value_or(0xFFFFFFFF);
    }
    // Sends the texts and asks the gateway for its last received number until it has all
    // (the data line and the control line are read apart); that number.
    std::optional<std::uint32_t> SendAndAwait(const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            if (!exchange_->Send(text))
                return std::nullopt;
        }
        return AwaitAllReceived();
    }
    // Asks the gateway for its last received number until it has all the exchange sent.
    std::optional<std::uint32_t> AwaitAllReceived() {
        std::optional<std::uint32_t> received;
        for (int i = 0; i < 300 && received != exchange_->Sent(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            received = exchange_->AskLastReceived(0);
        }
        return received;
    }
    int Killed() {
        rig_->Primary()->Signal(SIGKILL);
        return rig_->Primary()->Wait();
    }
    std::string DataLogDump() const {
        const auto logs = rig_->DataLogs("primary");
        return logs.size() == 1 ? rig_->Dump(logs.front()) : "no single data log";
    }

    std::unique_ptr<PlayedExchange> exchange_;
};

// Texts whose codes are no reply (an unknown one, a user record) and one with an order's
// code, all received: after a restart the gateway answers with the last of them and sends
// none of them back as its own; its next order takes its own first number and is answered.
TEST_F(RoadSessionTest, ASameDayRestartCountsWhatTheExchangeSentWhateverItsCode) {
    ASSERT_EQ(StartAndLogIn(), 0u);
    ASSERT_EQ(SendAndAwait({ExchangeText("ZZ"), ExchangeText("UR", 'K'), ExchangeText("MB", 'K'),
                            ExchangeText("ZZ")}),
              std::optional<std::uint32_t>(4))
        << rig_->Story();
    ASSERT_EQ(Killed(), 128 + SIGKILL);

    EXPECT_EQ(StartAndLogIn(), 4u) << DataLogDump();
    ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    ASSERT_EQ(broker_->Send(RoadOrderText("AFTER1")), S_OK) << rig_->Story();
    const auto order = exchange_->Take();
    ASSERT_TRUE(order) << rig_->Story();
    EXPECT_EQ(order->flag, ' ');
    EXPECT_EQ(order->number, 1u) << DataLogDump();
    EXPECT_EQ(order->payload.substr(0, 2), "MB");

    // The exchange answers the order; the broker that sent it gets the answer.
    std::string reply = ExchangeText("TB", order->payload[5]);
    reply.resize(200, '0');
    reply.replace(175, 16, "AFTER1          ");
    ASSERT_TRUE(exchange_->Send(reply));
    EXPECT_TRUE(broker_->Reports().Await(1, kPatience)) << rig_->Story();
}

// The standby holds the exchange's texts as the primary kept them, received: made the
// primary on the same day, it answers with the last of them, sends none of them back as its
// own, and its first order takes its own first number.
TEST_F(RoadSessionTest, AStandbyMadePrimaryCountsWhatTheExchangeSentWhateverItsCode) {
    ASSERT_EQ(StartAndLogIn(), 0u);
    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
    const std::vector<std::string> texts{ExchangeText("ZZ"), ExchangeText("UR", 'K'),
                                         ExchangeText("MB", 'K'), ExchangeText("ZZ", 'L')};
    ASSERT_EQ(SendAndAwait(texts), std::optional<std::uint32_t>(4)) << rig_->Story();
    const auto standby_holds_them = [&] {
        const auto logs = rig_->DataLogs("standby");
        if (logs.size() != 1)
            return false;
        std::size_t held = 0;
        for (const auto& r : ReadDataLog(logs.front()))
            held += std::count(texts.begin(), texts.end(), r.message.Text()) > 0;
        return held == texts.size();
    };
    ASSERT_TRUE(mvr::test::WaitFor(standby_holds_them)) << rig_->Story();
    ASSERT_EQ(Killed(), 128 + SIGKILL);

    ASSERT_EQ(rig_->PromoteStandby(), "") << rig_->Story();
    EXPECT_EQ(LogIn(), 4u) << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(RegisterBroker(u"standby"));
    ASSERT_EQ(broker_->Send(RoadOrderText("PROMOTED1")), S_OK) << rig_->Story();
    const auto order = exchange_->Take();
    ASSERT_TRUE(order) << rig_->Story();
    EXPECT_EQ(order->flag, ' ');
    EXPECT_EQ(order->number, 1u);
    EXPECT_EQ(order->payload.substr(0, 2), "MB");
    EXPECT_NE(order->payload.find("PROMOTED1"), std::string::npos);
}

// Frames of its own on a page of zeros of its data log cannot be sent again: the first
// resend goes on without them; when the exchange asks for them again, the gateway says once
// that manual recovery is needed and stops, instead of resending for as long as it is asked.
TEST_F(RoadSessionTest, OwnFramesLostAndAskedForAgainStopTheGatewayOnce) {
    ASSERT_EQ(StartAndLogIn(), 0u);
    ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    constexpr std::uint32_t kOrders = 60;
    for (std::uint32_t n = 1; n <= kOrders; ++n) {
        ASSERT_EQ(broker_->Send(RoadOrderText("LOST" + std::to_string(n))), S_OK) << n;
        const auto order = exchange_->Take();
        ASSERT_TRUE(order && order->number == n) << rig_->Story();
        // Answered, so that the gateway's limit of unanswered orders never holds one back.
        ASSERT_TRUE(exchange_->Send(ReplyTo(order->payload)));
    }
    // Every report received before the kill, so that the restart has them all to count.
    ASSERT_EQ(AwaitAllReceived(), std::optional<std::uint32_t>(kOrders)) << rig_->Story();
    broker_.reset();
    ASSERT_EQ(Killed(), 128 + SIGKILL);
    const auto logs = rig_->DataLogs("primary");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_NE(ZeroPageAmidRecords(logs.front()), 0u);

    // The exchange took only the first 20: the gateway sends the rest again, but for the
    // frames it lost. It answers with the last report it had, whatever the page held.
    ASSERT_EQ(StartAndLogIn(20), kOrders);
    std::uint32_t previous = 20;
    std::optional<std::uint32_t> lost;
    while (previous < kOrders) {
        const auto frame = exchange_->Take();
        ASSERT_TRUE(frame) << rig_->Story();
        EXPECT_EQ(frame->flag, 'Y');
        if (frame->number != previous + 1 && !lost)
            lost = previous + 1;
        previous = frame->number;
    }
    ASSERT_TRUE(lost) << "no frame was lost to the page of zeros\n" << DataLogDump();
    // The exchange insists on the first it lacks.
    ASSERT_TRUE(exchange_->AskAgain(*lost, kOrders));
    EXPECT_EQ(rig_->Primary()->Wait(std::chrono::seconds(60)), 0) << rig_->Story();
    EXPECT_FALSE(exchange_->Take(2000)) << "the gateway sent frames again";
    const std::string events = rig_->Primary()->EventLogText();
    const std::string stop = "The exchange asks again for frames " + std::to_string(*lost);
    const auto first = events.find(stop);
    EXPECT_NE(first, std::string::npos) << events;
    EXPECT_EQ(events.find(stop, first + 1), std::string::npos) << events;
    EXPECT_NE(events.find("MANUAL SYNCHRONIZATION MUST BE DONE"), std::string::npos) << events;
    EXPECT_NE(events.find("KOV_ServiceModule::Restart(Service stops"), std::string::npos) << events;
}

// An old number without the resend flag needs manual recovery: the gateway stops, and its
// event log says that it stops, not that it restarts.
TEST_F(RoadSessionTest, AnOldNumberWithoutTheResendFlagStopsTheGatewaySayingSo) {
    ASSERT_EQ(StartAndLogIn(), 0u);
    ASSERT_TRUE(exchange_->Send(ExchangeText("TB", 'K')));
    ASSERT_TRUE(exchange_->SendNumbered(1, ExchangeText("TB", 'K')));
    EXPECT_EQ(rig_->Primary()->Wait(kPatience), 0) << rig_->Story();
    const std::string events = rig_->Primary()->EventLogText();
    EXPECT_NE(events.find("MANUAL SYNCHRONIZATION MUST BE DONE"), std::string::npos) << events;
    EXPECT_NE(events.find("KOV_ServiceModule::Restart(Service stops"), std::string::npos) << events;
    EXPECT_EQ(events.find("Service restarted"), std::string::npos) << events;
}

// Killed the moment the exchange has read an order, the gateway has that order in its data
// log under the number the exchange took; started again, it goes on after it.
TEST_F(RoadSessionTest, AGatewayKilledAsTheExchangeTakesAnOrderHasItInItsLog) {
    std::uint32_t last_taken = 0;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(StartAndLogIn(last_taken), exchange_->Sent());
        ASSERT_NO_FATAL_FAILURE(RegisterBroker());
        const std::string id = "KILL" + std::to_string(round);
        std::thread sender([&] { broker_->Send(RoadOrderText(id)); });
        const auto order = exchange_->Take();
        const int status = Killed();
        sender.join();
        broker_.reset();
        ASSERT_TRUE(order) << rig_->Story();
        ASSERT_EQ(status, 128 + SIGKILL);
        EXPECT_EQ(order->number, last_taken + 1);
        last_taken = order->number;

        const std::string dump = DataLogDump();
        const std::string number =
            "GMSGID: " + std::string(10 - std::to_string(last_taken).size(), ' ') +
            std::to_string(last_taken);
        bool kept = false;
        std::istringstream lines(dump);
        for (std::string line; std::getline(lines, line);) {
            kept = kept || (line.find(number) != std::string::npos &&
                            line.find("MSGDATA: " + order->payload) != std::string::npos);
        }
        EXPECT_TRUE(kept) << "order " << last_taken << " is not in the log:\n" << dump;
    }
}

} // namespace
} // namespace mvr::road
