// Faults on the road. A QuickFIX client sends orders through the host and the gateway trader
// while the gateway is killed with SIGKILL and started again, while the exchange drops the
// line, and while the primary is restarted under a running standby. Orders are counted by
// ClOrdID at the client (a report sent again with PossDup carries the same ExecID and is the
// same report) and at the exchange (a frame sent again, flag 'Y', is not taken twice there):
// each order is answered, none reaches the exchange twice, each that reached it has exactly
// one report, and one refused while the gateway was away never reached it.
// A broker in this process sends orders straight to the gateway where its own recovery of
// lost reports is what is tested.
#include "tests/road/road_broker_fixture.h"
#include "tests/road/road_rig.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

constexpr auto kFaultPatience = std::chrono::seconds(90);
constexpr int kFaultOrders = 120;

// The client order ids the exchange took after it last dropped the line.
std::set<std::string> OrdersAfterTheLastDrop(const std::string& output) {
    std::set<std::string> after;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("DROP after", 0) == 0)
            after.clear();
        else if (const std::string id = OrderIdOfLine(line); !id.empty())
            after.insert(id);
    }
    return after;
}

// The distinct reports (by message id) each client order id got.
std::map<std::string, std::set<ULONG>> ReportsByOrder(const std::vector<BrokerReport>& reports) {
    std::map<std::string, std::set<ULONG>> out;
    for (const auto& r : reports) {
        const std::string id = ClientOrderIdOfReport(r.text);
        if (!id.empty())
            out[id].insert(r.id);
    }
    return out;
}

std::string FaultOrderId(int n) {
    char id[16];
    std::snprintf(id, sizeof id, "F%05d", n);
    return id;
}

class RoadFaultTest : public RoadBrokerTest {
protected:
    // The exchange (with `exchange_options`) and the primary, logged in; this process's
    // broker registered on it.
    void StartGatewayStretch(std::vector<std::string> exchange_options = {}) {
        ASSERT_EQ(rig_->StartExchange(std::move(exchange_options)), "");
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->Says("RECEIVED 406")) << rig_->Story();
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    }
    // Sends orders one after the other until `count` went or one is refused; the ids of
    // those the gateway took.
    std::vector<std::string> SendOrders(int first, int count) {
        std::vector<std::string> taken;
        for (int n = first; n < first + count; ++n) {
            const std::string id = FaultOrderId(n);
            if (broker_->Send(RoadOrderText(id)) != S_OK)
                break;
            taken.push_back(id);
        }
        return taken;
    }
    ULONG LastReportId() const {
        ULONG last = 0;
        for (const auto& r : broker_->Reports().All())
            last = std::max(last, r.id);
        return last;
    }

    // Every order the exchange took it took once, every acknowledged one among them, and
    // each has exactly one report among `reports`.
    void ExpectEachOrderOnceWithOneReport(const std::vector<std::string>& acknowledged,
                                          const std::vector<BrokerReport>& reports) {
        const auto taken = OrdersTakenByExchange(rig_->Exchange()->Output());
        for (const auto& [id, times] : taken)
            EXPECT_EQ(times, 1) << id << " taken " << times << " times";
        const auto answered = ReportsByOrder(reports);
        for (const auto& id : acknowledged) {
            EXPECT_TRUE(taken.count(id)) << id << " acknowledged but never reached the exchange";
            const auto it = answered.find(id);
            EXPECT_TRUE(it != answered.end() && it->second.size() == 1)
                << id << " has " << (it == answered.end() ? 0 : it->second.size()) << " reports";
        }
    }
};

TEST_F(RoadFaultTest, AGatewayKilledMidFlowLosesNoOrderAndItsBrokerRecoversItsReports) {
    ASSERT_NO_FATAL_FAILURE(StartGatewayStretch());
    // The broker holds its first callback, so the reports after it are stored and queued
    // but not delivered when the gateway dies.
    broker_->Reports().Hold(true);
    std::vector<std::string> acknowledged;
    std::thread sender([&] { acknowledged = SendOrders(1, kFaultOrders); });
    // Killed once the flow is well under way: some orders answered, more on their way.
    const bool flowing = rig_->Exchange()->SaysTimes("REPLY seq=", 10);
    EXPECT_EQ(rig_->StopPrimary(SIGKILL), 128 + SIGKILL);
    sender.join();
    broker_->Reports().Hold(false);
    ASSERT_TRUE(flowing) << rig_->Story();
    ASSERT_LT(acknowledged.size(), static_cast<std::size_t>(kFaultOrders))
        << "the flow ended before the kill";
    const ULONG last_live = LastReportId();
    auto reports = broker_->Reports().All();
    broker_.reset();

    // Started again, the gateway logs in with the numbers its data log kept, and the broker
    // asks for what came after the last report it saw.
    ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", 2)) << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    ASSERT_EQ(broker_->RecoverLost(last_live), S_OK) << rig_->Story();
    const auto more = SendOrders(kFaultOrders + 1, 5);
    EXPECT_EQ(more.size(), 5u) << rig_->Story();
    acknowledged.insert(acknowledged.end(), more.begin(), more.end());
    ASSERT_TRUE(mvr::test::WaitFor([&] {
        return ReportsByOrder(broker_->Reports().All()).count(more.back());
    })) << rig_->Story();
    const auto after = broker_->Reports().All();
    reports.insert(reports.end(), after.begin(), after.end());
    ExpectEachOrderOnceWithOneReport(acknowledged, reports);
    EXPECT_EQ(rig_->Exchange()->Output().find("GAP "), std::string::npos) << rig_->Story();
    const auto replayed =
        std::count_if(after.begin(), after.end(), [](const BrokerReport& r) { return r.replayed; });
    EXPECT_GE(replayed, 8) << "the reports held back were not recovered";
}

// The exchange drops its line right after it reads an order while the broker's threads send
// orders back to back, so a drop can fall on an order the gateway has numbered and kept but
// could not hand to the line. Whatever the broker is told of each order holds: none refused
// is ever taken by the exchange, and each acknowledged one reaches it once (sent again when
// it asks for it at its next session) and is answered.
TEST_F(RoadFaultTest, AnOrderTheLineDropsUnderIsAnsweredAsTheExchangeTakesIt) {
    constexpr int kDrops = 6;
    constexpr int kSenders = 4;
    ASSERT_NO_FATAL_FAILURE(StartGatewayStretch({"--drop-at", "8"}));
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::set<std::string> refused;
    int next = 1;
    // Sends one order; false when the gateway refused it.
    const auto send = [&] {
        std::string id;
        {
            const std::lock_guard lock(mutex);
            id = FaultOrderId(next++);
        }
        const bool taken = broker_->Send(RoadOrderText(id)) == S_OK;
        const std::lock_guard lock(mutex);
        if (taken)
            acknowledged.push_back(id);
        else
            refused.insert(id);
        return taken;
    };
    for (int drop = 1; drop <= kDrops; ++drop) {
        // Each sender goes on until the line is down for it.
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&] {
                while (send()) {
                }
            });
        for (auto& sender : senders)
            sender.join();
        ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", drop + 1)) << rig_->Story();
        ASSERT_TRUE(broker_->AwaitConnection(kBrokerPatience)) << rig_->Story();
    }
    // Sent after the last resend, its answer comes after every frame sent again.
    ASSERT_TRUE(send()) << rig_->Story();
    const auto answered = [&] {
        const auto reports = ReportsByOrder(broker_->Reports().All());
        return std::all_of(acknowledged.begin(), acknowledged.end(),
                           [&](const std::string& id) { return reports.count(id) > 0; });
    };
    ASSERT_TRUE(mvr::test::WaitFor(answered)) << rig_->Story();
    const auto taken = OrdersTakenByExchange(rig_->Exchange()->Output());
    for (const auto& id : refused)
        EXPECT_FALSE(taken.count(id)) << id << " was refused, then taken by the exchange";
    ExpectEachOrderOnceWithOneReport(acknowledged, broker_->Reports().All());
    // For the record: how many orders a drop fell on, answered as sent.
    const std::string events = rig_->Primary()->EventLogText();
    constexpr std::string_view kKept = "is kept but the line did not take it";
    int kept = 0;
    for (auto at = events.find(kKept); at != std::string::npos; at = events.find(kKept, at + 1))
        ++kept;
    RecordProperty("kept_unsent", kept);
}

// The records of a logsift dump by connection, as whole records. A standby stores in the
// primary's list order, which may differ from the primary's file order, so a connection's
// records are compared as a multiset: a missing record and a doubled one both show.
std::map<std::string, std::multiset<std::string>>
FaultRecordsByConnection(const std::string& dump) {
    std::map<std::string, std::multiset<std::string>> out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CONID:", 0) == 0)
            out[line.substr(0, line.find(','))].insert(line);
    }
    return out;
}

// What one side holds more often than the other, record by record.
std::string
FaultRecordDifference(const std::map<std::string, std::multiset<std::string>>& primary,
                      const std::map<std::string, std::multiset<std::string>>& standby) {
    std::string out;
    std::set<std::string> connections;
    for (const auto& [c, _] : primary)
        connections.insert(c);
    for (const auto& [c, _] : standby)
        connections.insert(c);
    static const std::multiset<std::string> kNone;
    for (const auto& c : connections) {
        const auto& p = primary.count(c) ? primary.at(c) : kNone;
        const auto& s = standby.count(c) ? standby.at(c) : kNone;
        std::set<std::string> records(p.begin(), p.end());
        records.insert(s.begin(), s.end());
        for (const auto& r : records) {
            if (p.count(r) != s.count(r))
                out += "primary " + std::to_string(p.count(r)) + " standby " +
                       std::to_string(s.count(r)) + ": " + r.substr(0, 160) + "\n";
        }
    }
    return out;
}

// Waits (bounded) until the standby's data log holds what the primary's holds, and says
// what differs when it does not.
std::string StandbyDifference(RoadRig& rig) {
    const auto primary_logs = rig.DataLogs("primary");
    const auto standby_logs = rig.DataLogs("standby");
    if (primary_logs.size() != 1 || standby_logs.size() != 1)
        return "expected one data log on each side";
    std::string difference;
    const auto until = std::chrono::steady_clock::now() + kFaultPatience;
    do {
        difference =
            FaultRecordDifference(FaultRecordsByConnection(rig.Dump(primary_logs.front())),
                                  FaultRecordsByConnection(rig.Dump(standby_logs.front())));
        if (difference.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    return difference;
}

// The orders a flow client sent, as the client and the exchange saw them: each answered, each
// at the exchange at most once and then with exactly one report, each accepted one at the
// exchange, each refused one without a report absent there. Empty when all hold.
std::string FlowFaults(const std::string& client_output, const std::string& exchange_output) {
    const ClientOrders orders = ReadClientOrders(client_output);
    const auto taken = OrdersTakenByExchange(exchange_output);
    std::string faults;
    const auto fault = [&](const std::string& id, const std::string& what) {
        faults += id + ": " + what + "\n";
    };
    for (const auto& id : orders.sent) {
        const auto at = taken.count(id) ? taken.at(id) : 0;
        const auto reports = orders.reports.count(id) ? orders.reports.at(id).size() : 0;
        if (reports == 0 && !orders.refused.count(id))
            fault(id, "never answered");
        if (at > 1)
            fault(id, "taken " + std::to_string(at) + " times by the exchange");
        if (reports > 1)
            fault(id, std::to_string(reports) + " distinct reports");
        if (at == 1 && reports != 1)
            fault(id, "at the exchange with " + std::to_string(reports) + " reports");
        if (orders.accepted.count(id) && at == 0)
            fault(id, "accepted but never at the exchange");
    }
    if (orders.sent.empty())
        faults += "no order sent\n";
    return faults;
}

// What the primary logs once it is logged in to the exchange.
constexpr std::string_view kConnected = "Connection with COMMS(CID=0) established";

// Run with the trader taking its texts as a broker and as an administrator.
class RoadFlowFaultTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { rig_ = std::make_unique<RoadRig>(RoadOptions{GetParam()}); }
    void TearDown() override { rig_.reset(); }

    // The exchange (with `exchange_options`), the primary logged in, the standby when asked
    // for, and the host with the trader.
    void StartRoad(std::vector<std::string> exchange_options = {}, bool standby = false) {
        ASSERT_EQ(rig_->StartExchange(std::move(exchange_options)), "");
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->Says("RECEIVED 406")) << rig_->Story();
        if (standby) {
            ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
        }
        ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    }

    // Waits for the client to end well and checks its orders against the exchange's.
    void ExpectFlowWhole(RoadProcess& client) {
        EXPECT_EQ(client.Wait(kFlowPatience), 0) << client.Output() << rig_->Story();
        EXPECT_EQ(FlowFaults(client.Output(), rig_->Exchange()->Output()), "")
            << client.Output() << rig_->Story();
    }

    static constexpr auto kFlowPatience = std::chrono::seconds(400);
    std::unique_ptr<RoadRig> rig_;
};

TEST_P(RoadFlowFaultTest, AGatewayKilledUnderAFixFlowLosesAndDoublesNoOrder) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    auto client = rig_->FlowClient("flow", 80, "K");
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("REPLY seq=", 10)) << client->Output() << rig_->Story();
    EXPECT_EQ(rig_->StopPrimary(SIGKILL), 128 + SIGKILL);
    // The trader finds the gateway gone and ends the client's session.
    EXPECT_TRUE(client->Says("|35=5|")) << client->Output() << rig_->Story();
    ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*client));
    // The flow went on through the restarted gateway to its last order.
    EXPECT_TRUE(ReadClientOrders(client->Output()).accepted.count("K80")) << client->Output();
}

// Orders sent while the line is down are refused, and that is their answer. Whichever
// order a drop falls on, the flow goes on after it: more orders follow until one the
// exchange took after its last drop is accepted.
TEST_P(RoadFlowFaultTest, AnExchangeDroppingTheLineUnderAFixFlowLosesAndDoublesNoOrder) {
    ASSERT_NO_FATAL_FAILURE(StartRoad({"--drop-after", "15"}));
    auto client = rig_->FlowClient("flow", 50, "X");
    ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*client));
    EXPECT_TRUE(rig_->Exchange()->SaysTimes("DROP after", 2)) << rig_->Story();
    std::set<std::string> accepted = ReadClientOrders(client->Output()).accepted;
    const auto went_on = [&] {
        for (const auto& id : OrdersAfterTheLastDrop(rig_->Exchange()->Output()))
            if (accepted.count(id))
                return true;
        return false;
    };
    for (int round = 1; round <= 3 && !went_on(); ++round) {
        const std::string name = "R" + std::to_string(round) + "N";
        auto more = rig_->FlowClient(name, 5, name);
        ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*more));
        const auto more_accepted = ReadClientOrders(more->Output()).accepted;
        accepted.insert(more_accepted.begin(), more_accepted.end());
    }
    EXPECT_TRUE(went_on()) << client->Output() << rig_->Story();
}

// While the exchange's line is down the trader refuses the client's Logons; a number the
// client spent around a refusal may never reach it (its answer to the trader's Logout can meet
// a line the trader has closed), and one it spent while away never does, so the Logon it makes
// once the line is back lies above a gap.
// Set to ask for such a gap again, the trader holds the Logon's own number behind it: the
// order the client sends the moment it is logged on is dropped and asked for again with the
// rest, and the client's engine sends it again with PossDup. That order reaches the exchange
// once and is answered, and neither side refuses a message: the order sent again keeps its
// parties group whole, and the client, validating what it receives against the system's
// dictionary, takes every answer.
TEST_P(RoadFlowFaultTest, AnOrderAboveTheGapOfRefusedLogonsReachesTheExchangeOnce) {
    rig_ = std::make_unique<RoadRig>(
        RoadOptions{.use_admin = GetParam(), .send_resend_on_logon = true});
    // The gateway learns the venue from the exchange first, then loses its line.
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    EXPECT_EQ(rig_->StopExchange(), 0) << rig_->Story();
    // The client's Logons are refused twice (each answered, then ended with a Logout); it goes.
    auto refused = rig_->Client("refused", {"logouts:2:120", "drop"});
    EXPECT_EQ(refused->Wait(kFlowPatience), 0) << refused->Output() << rig_->Story();
    ASSERT_EQ(rig_->StartExchange(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Primary()->LogsTimes(kConnected, 2)) << rig_->Story();
    auto client = rig_->LogonFlowClient("gap", 1, "G");
    ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*client));

    const std::string output = client->Output();
    const auto sent = output.find("SENT G1");
    ASSERT_NE(sent, std::string::npos) << output;
    // Above the gap: the trader asked for the order again and the engine sent it again.
    EXPECT_NE(output.find("|35=2|", sent), std::string::npos) << output;
    EXPECT_NE(output.find("OUT 8=FIX.4.4|9=", sent), std::string::npos) << output;
    EXPECT_TRUE(output.find("|43=Y|", sent) != std::string::npos) << output;
    const auto taken = OrdersTakenByExchange(rig_->Exchange()->Output());
    EXPECT_EQ(taken.count("G1") ? taken.at("G1") : 0, 1) << rig_->Story();
    EXPECT_TRUE(ReadClientOrders(output).accepted.count("G1")) << output;
    EXPECT_EQ(output.find("|35=3|"), std::string::npos) << output;
}

TEST_P(RoadFlowFaultTest, APrimaryRestartedUnderTheStandbyLeavesNoRecordMissingOrDoubled) {
    ASSERT_NO_FATAL_FAILURE(StartRoad({}, true));
    auto first = rig_->FlowClient("first", 20, "P");
    ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*first));

    // Stopped, the primary has handed the standby everything it stored.
    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
    ASSERT_EQ(StandbyDifference(*rig_), "") << rig_->Story();
    ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", 2)) << rig_->Story();
    // The standby comes back to the new primary and takes its login records.
    ASSERT_EQ(StandbyDifference(*rig_), "") << rig_->Story();

    auto second = rig_->FlowClient("second", 20, "Q");
    ASSERT_NO_FATAL_FAILURE(ExpectFlowWhole(*second));
    const auto primary_logs = rig_->DataLogs("primary");
    ASSERT_EQ(primary_logs.size(), 1u) << rig_->Story();
    const auto primary = FaultRecordsByConnection(rig_->Dump(primary_logs.front()));
    ASSERT_FALSE(primary.empty());
    EXPECT_GE(primary.begin()->second.size(), 80u) << rig_->Dump(primary_logs.front());
    EXPECT_EQ(StandbyDifference(*rig_), "") << rig_->Story();
    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
}

INSTANTIATE_TEST_SUITE_P(UseAdmin, RoadFlowFaultTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "TraderAsAdministrator" : "TraderAsBroker");
});

} // namespace
} // namespace mvr::road
