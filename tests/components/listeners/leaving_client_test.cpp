// Clients that leave while the trader still has something for them, on the real road under
// both routings: one that closes before its report, one that resets its line in the middle
// of a burst, one that never reads, one that closes right after its Logon, one whose
// TestRequest cannot be echoed, and one that floods while the exchange goes away. Each ends
// only its own session: the host keeps running, the next client is served and the host stops
// cleanly.
#include "road_session_fixture.h"

namespace mvr::listeners::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A number field of a message as the client read it; 0 when it has none.
std::uint32_t Field(const std::string& message, const std::string& tag) {
    const auto at = message.find("|" + tag + "=");
    return at == std::string::npos
               ? 0
               : static_cast<std::uint32_t>(std::stoul(message.substr(at + tag.size() + 2)));
}

// How many lines of `text` hold `part`.
int Lines(const std::string& text, std::string_view part) {
    int n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += Has(line, part);
    return n;
}

class LeavingClient : public RoadSession, public ::testing::WithParamInterface<int> {
protected:
    void StartRoutedHost() {
        SetNumber(kRoadScheduler, u"ZeroLatency", static_cast<DWORD>(GetParam()));
        ASSERT_NO_FATAL_FAILURE(StartHost());
    }
    // A client on the port, once it listens again after the last session.
    std::unique_ptr<RawClient> Connect(int receive_buffer = 0) {
        return std::make_unique<RawClient>(Port(), receive_buffer);
    }
    // Neither the trader nor the host gave up: no fatal error, no restart, still running.
    void ExpectServiceRuns() {
        EXPECT_EQ(Host().Wait(seconds(0)), -1) << rig_->Story();
        const std::string events = Host().EventLogText();
        EXPECT_FALSE(Has(events, "Serious error in message processing thread")) << events;
        EXPECT_FALSE(Has(events, "Maximum number of failures reached")) << events;
    }
    // A new session goes on with `seq` and its order is answered. What the trader never got
    // of the last session it asks for; the client fills the gap rather than sending it.
    void ExpectNextSessionServed(std::uint32_t seq, const std::string& id) {
        auto next = Connect();
        ASSERT_TRUE(Has(next->LogOn(seq), "|35=A|")) << rig_->Story();
        if (const std::string resend = next->NextOfType("2", seconds(2)); !resend.empty())
            next->Send("4", Field(resend, "7"),
                       "43=Y|122=" + UtcNow() + "|123=Y|36=" + std::to_string(seq + 1) + "|");
        next->Send("D", seq + 1, OrderFields(id));
        EXPECT_NE(ReportOf(*next, id), "") << rig_->Story();
    }
    // The report of the order `id`, what else comes skipped; empty when none came in time.
    static std::string ReportOf(RawClient& client, const std::string& id) {
        const auto until = std::chrono::steady_clock::now() + seconds(30);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            const std::string report = client.NextOfType("8", left);
            if (report.empty() || Has(report, "|11=" + id + "|"))
                return report;
        }
    }
    // How many orders the exchange has taken.
    int OrdersAtExchange() const { return Lines(rig_->Exchange()->Output(), "ORDER seq="); }
    // Waits until `done`, as long as the road moves: a road slowed by a busy machine is
    // waited for, one whose exchange has taken no order for a minute has stopped (false).
    bool WhileTheExchangeTakes(const std::function<bool()>& done) const {
        int orders = OrdersAtExchange();
        auto moved = std::chrono::steady_clock::now();
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (const int taken = OrdersAtExchange(); taken != orders) {
                orders = taken;
                moved = now;
            } else if (now - moved > std::chrono::minutes(1)) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
        return true;
    }
    // The host ended well when asked to: whatever the trader kept was let go cleanly.
    void ExpectCleanStop() {
        EXPECT_EQ(rig_->StopHost(), 0) << rig_->Story();
        const std::string output = Host().Output();
        EXPECT_FALSE(Has(output, "ERROR: AddressSanitizer")) << output;
    }
};

TEST_P(LeavingClient, ClosesBeforeItsReportAndGetsItInItsNextSession) {
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    {
        auto first = Connect();
        ASSERT_TRUE(Has(first->LogOn(1), "|35=A|"));
        first->Send("D", 2, OrderFields("L1"));
    }
    std::this_thread::sleep_for(seconds(2));
    auto again = Connect();
    const std::string logon = again->LogOn(3);
    ASSERT_TRUE(Has(logon, "|35=A|")) << logon << rig_->Story();
    // The client expected 2 after the first session's Logon: above it, it asks for the gap,
    // as a FIX client does; the report comes kept for this session or sent again.
    if (Field(logon, "34") > 2)
        again->Send("2", 4, "7=2|16=0|");
    EXPECT_NE(ReportOf(*again, "L1"), "") << rig_->Story();
    EXPECT_EQ(AtExchange("L1"), 1);
    ExpectServiceRuns();
    ExpectCleanStop();
}

TEST_P(LeavingClient, ResetsItsLineInABurstAndTheHostStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    constexpr int kOrders = 500;
    auto client = Connect();
    ASSERT_TRUE(Has(client->LogOn(1), "|35=A|"));
    std::string burst;
    for (int i = 1; i <= kOrders; ++i)
        burst += Fix("35=D|49=CLIENT1|56=GATEWAY|34=" + std::to_string(i + 1) + "|52=" + UtcNow() +
                     "|" + OrderFields("B" + std::to_string(i)));
    client->SendRaw(burst);
    ASSERT_TRUE(Has(client->NextOfType("8"), "|35=8|")) << rig_->Story();
    client->Reset();
    // The reports of what the listener read before the reset meet a line that is gone;
    // what it had not read went with the line.
    for (int before = -1, now = OrdersAtExchange(); now != before; now = OrdersAtExchange()) {
        before = now;
        std::this_thread::sleep_for(seconds(2));
    }
    EXPECT_GT(OrdersAtExchange(), 1) << rig_->Story();
    ExpectServiceRuns();
    // What could not be sent is reported, not once per report.
    const std::string events = Host().EventLogText();
    EXPECT_LT(Lines(events, "ERROR"), 40) << events;
    ExpectCleanStop();
}

// The listener drops a line once a send has waited a whole Timeout for room, that is once
// the client's and the host's socket buffers are full: megabytes, as the system sizes them,
// whatever the machine's speed. Besides its orders the client sends TestRequests whose
// Heartbeats carry back a long TestReqID, so that the buffers fill at the trader's pace, not
// at the pace a busy machine leaves the exchange.
TEST_P(LeavingClient, NeverReadsAndHasItsLineDropped) {
    SetNumber(kRoadTrader, u"SendResendOnLogon", 1);
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    auto client = Connect(1024);
    ASSERT_TRUE(Has(client->LogOn(1), "|35=A|"));
    std::uint32_t seq = 2;
    // Orders, never more than a few dozen waiting to be taken, each with a TestRequest, until
    // the listener gives up on a client that takes nothing: from then on, the line refuses
    // what is sent. Far more than any socket buffers hold is asked for before the test gives
    // up on the listener.
    constexpr int kChunk = 20;
    constexpr std::size_t kMostAsked = 16u << 20;
    const std::string test_request = "112=" + std::string(12000, 'E') + "|";
    const auto dropped = [&] { return Has(Host().EventLogText(), "FD_WRITE error."); };
    int orders = 0;
    for (std::size_t asked = 0; !dropped() && asked < kMostAsked;) {
        for (int i = 0; i < kChunk; ++i, asked += test_request.size()) {
            if (!client->TrySend("D", seq, OrderFields("N" + std::to_string(seq))))
                break;
            ++seq;
            ++orders;
            if (!client->TrySend("1", seq, test_request))
                break;
            ++seq;
        }
        if (!WhileTheExchangeTakes(
                [&] { return OrdersAtExchange() >= orders - kChunk || dropped(); }))
            break;
    }
    ASSERT_TRUE(dropped()) << rig_->Story();
    client.reset();
    std::this_thread::sleep_for(seconds(1));
    ExpectNextSessionServed(seq, "N0");
    ExpectServiceRuns();
    ExpectCleanStop();
}

// Each Logon's answer finds the line gone.
TEST_P(LeavingClient, ClosesRightAfterItsLogon) {
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    constexpr std::uint32_t kLeaving = 4;
    for (std::uint32_t seq = 1; seq <= kLeaving; ++seq) {
        auto client = Connect();
        client->Send("A", seq, "98=0|108=30|");
        client->Close();
        std::this_thread::sleep_for(milliseconds(500));
    }
    ExpectNextSessionServed(kLeaving + 1, "C1");
    ExpectServiceRuns();
    ExpectCleanStop();
}

// A Heartbeat cannot carry back a TestReqID longer than the FIX codec writes: the
// TestRequest is refused, and the session goes on.
TEST_P(LeavingClient, ATestRequestTooLongToEchoIsRejected) {
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    auto client = Connect();
    ASSERT_TRUE(Has(client->LogOn(1), "|35=A|"));
    client->Send("1", 2, "112=" + std::string(13000, 'T') + "|");
    const std::string reject = client->NextOfType("3", seconds(10));
    EXPECT_TRUE(Has(reject, "|45=2|")) << reject << rig_->Story();
    EXPECT_TRUE(Has(reject, "|371=112|")) << reject;
    EXPECT_TRUE(Has(reject, "|373=5|")) << reject;
    client->Send("1", 3, "112=SHORT|");
    const std::string heartbeat = client->NextOfType("0", seconds(10));
    EXPECT_TRUE(Has(heartbeat, "|112=SHORT|")) << heartbeat << rig_->Story();
    ExpectServiceRuns();
    ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Routing, LeavingClient, ::testing::Values(1, 0), [](const auto& info) {
    return std::string(info.param ? "Direct" : "Queued");
});

// The exchange drops its line after a number of orders; the gateway logs in again a while
// later. The flood must still be before the listener when the Logout is due. Whatever the
// routing, what the trader takes of it after the session has ended (the listener reads on
// until the line closes) is refused, not sent once the exchange is back, so the line drops
// once.
class ExchangeDrops : public LeavingClient {
protected:
    static constexpr std::uint32_t kDropAfter = 300;
    ExchangeDrops() { exchange_options_ = {"--drop-after", std::to_string(kDropAfter)}; }
    static std::uint32_t FloodOrders() { return kDropAfter + (GetParam() ? 3000 : 250); }

    // The client's Logout, read as a client reads, what else comes skipped. A road slowed by
    // a busy machine is waited for as long as it moves (the client hears something, or the
    // exchange takes an order); one that has not moved for a minute has stopped. Empty when
    // the line closed first or the road stopped.
    std::string LogoutWhileTheRoadMoves(RawClient& client) const {
        int orders = OrdersAtExchange();
        auto moved = std::chrono::steady_clock::now();
        for (;;) {
            const std::string message = client.Next(milliseconds(100));
            if (Has(message, "|35=5|"))
                return message;
            if (client.ClosedWithin(milliseconds(0))) {
                // What came before the line closed is still read to its end.
                for (std::string rest = client.Next(milliseconds(0)); !rest.empty();
                     rest = client.Next(milliseconds(0)))
                    if (Has(rest, "|35=5|"))
                        return rest;
                return {};
            }
            const auto now = std::chrono::steady_clock::now();
            if (!message.empty()) {
                moved = now;
            } else if (const int taken = OrdersAtExchange(); taken != orders) {
                orders = taken;
                moved = now;
            } else if (now - moved > std::chrono::minutes(1)) {
                return {};
            }
        }
    }
};

// A client floods the listener with orders when the exchange goes away: once it has been away
// too long the trader ends the session with a Logout, whatever the listener is busy with, and
// goes on; the next client is served once the exchange is back.
TEST_P(ExchangeDrops, AFloodingClientsSessionEndsAndTheNextClientIsServed) {
    SetNumber(kRoadTrader, u"MaxMVR5DisconnectionTime", 200);
    ASSERT_NO_FATAL_FAILURE(StartRoutedHost());
    auto client = Connect();
    ASSERT_TRUE(Has(client->LogOn(1), "|35=A|"));
    Flood flood(client->Fd(), FloodOrders(), [](std::uint32_t n) {
        return RawClient::Text("D", n + 2, OrderFields("F" + std::to_string(n)));
    });
    // The exchange drops its line once it has taken its orders, at whatever pace the road
    // goes; the Logout is due once the trader has seen it away for 200 ms, and comes after
    // the orders the host took before it. The client reads all the while, as it would.
    const std::string logout = LogoutWhileTheRoadMoves(*client);
    EXPECT_TRUE(Has(logout, "|35=5|")) << rig_->Story();
    EXPECT_TRUE(client->ClosedWithin(seconds(60))) << rig_->Story();
    flood.Stop();
    ExpectServiceRuns();
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", 2)) << rig_->Story();
    ExpectNextSessionServed(flood.Begun() + 2, "X1");
    ExpectServiceRuns();
    ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Routing, ExchangeDrops, ::testing::Values(1, 0), [](const auto& info) {
    return std::string(info.param ? "Direct" : "Queued");
});

} // namespace
} // namespace mvr::listeners::test
