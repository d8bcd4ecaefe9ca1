// Faults on the gateway's stretch of the road, with a broker sending orders through the real
// KOV_Service to mvr-fake-exchange: the gateway killed with SIGKILL in mid-flow and started
// again, and the exchange dropping the line in mid-stream. Orders are counted by their
// client order id at the exchange (a frame sent again, flag 'Y', is not taken twice there)
// and reports by their message id at the broker (one replayed after a live one is the same
// report): no acknowledged order is lost or doubled, and each has exactly one report.
#include "tests/road/road_broker.h"
#include "tests/road/road_rig.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

constexpr auto kFaultPatience = std::chrono::seconds(90);
constexpr int kFaultOrders = 120;

// How often the exchange took each client order id in sequence.
std::map<std::string, int> OrdersTakenByExchange(const std::string& output) {
    constexpr std::string_view kOrder = "ORDER seq=";
    constexpr std::string_view kText = " text=";
    std::map<std::string, int> taken;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kOrder, 0) != 0)
            continue;
        const auto text = line.find(kText);
        if (text == std::string::npos)
            continue;
        std::string id = line.substr(text + kText.size() + 154, 16);
        id.erase(id.find_last_not_of(' ') + 1);
        ++taken[id];
    }
    return taken;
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

class RoadFaultTest : public ::testing::Test {
protected:
    void SetUp() override { rig_ = std::make_unique<RoadRig>(RoadOptions{}); }
    void TearDown() override {
        broker_.reset();
        rig_.reset();
        ::unsetenv("MVR_REGISTRY");
    }

    // The exchange (with `exchange_options`) and the primary, logged in; this process's
    // broker registered on it.
    void StartGatewayStretch(std::vector<std::string> exchange_options = {}) {
        ASSERT_EQ(rig_->StartExchange(std::move(exchange_options)), "");
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->Says("RECEIVED 406")) << rig_->Story();
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    }
    void RegisterBroker() {
        std::string failure;
        broker_ = RoadBroker::Register(u"primary", failure);
        ASSERT_TRUE(broker_) << failure << rig_->Story();
        ASSERT_TRUE(broker_->AwaitConnection(kFaultPatience)) << rig_->Story();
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

    std::unique_ptr<RoadRig> rig_;
    std::unique_ptr<RoadBroker> broker_;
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

TEST_F(RoadFaultTest, AnExchangeDroppingTheLineMidStreamLosesNoOrder) {
    ASSERT_NO_FATAL_FAILURE(StartGatewayStretch({"--drop-after", "15"}));
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 3; ++round) {
        const int first = 1 + static_cast<int>(acknowledged.size()) + round;
        auto sent = SendOrders(first, 40);
        acknowledged.insert(acknowledged.end(), sent.begin(), sent.end());
        // A refused order waits for the gateway to log in again.
        ASSERT_TRUE(broker_->AwaitConnection(kFaultPatience)) << rig_->Story();
    }
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("DROP after", 2)) << rig_->Story();
    EXPECT_GE(acknowledged.size(), 30u) << rig_->Story();
    ASSERT_TRUE(mvr::test::WaitFor([&] {
        const auto answered = ReportsByOrder(broker_->Reports().All());
        return answered.count(acknowledged.back()) > 0;
    })) << rig_->Story();
    // Whatever the drop kept from the callback is in the gateway's data log.
    ASSERT_EQ(broker_->RecoverLost(0), S_OK);
    ExpectEachOrderOnceWithOneReport(acknowledged, broker_->Reports().All());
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

TEST_F(RoadFaultTest, APrimaryRestartedWhileTheStandbyRunsLeavesNoRecordMissingOrDoubled) {
    ASSERT_NO_FATAL_FAILURE(StartGatewayStretch());
    ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
    auto acknowledged = SendOrders(1, 20);
    ASSERT_EQ(acknowledged.size(), 20u) << rig_->Story();
    ASSERT_TRUE(broker_->Reports().Await(20, kFaultPatience)) << rig_->Story();
    broker_.reset();

    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
    ASSERT_EQ(StandbyDifference(*rig_), "") << rig_->Story();
    ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
    ASSERT_TRUE(rig_->Exchange()->SaysTimes("RECEIVED 406", 2)) << rig_->Story();
    // The standby comes back to the new primary and takes its login records.
    ASSERT_EQ(StandbyDifference(*rig_), "") << rig_->Story();
    ASSERT_NO_FATAL_FAILURE(RegisterBroker());
    const auto more = SendOrders(21, 20);
    ASSERT_EQ(more.size(), 20u) << rig_->Story();
    ASSERT_TRUE(broker_->Reports().Await(20, kFaultPatience)) << rig_->Story();
    broker_.reset();

    const auto primary_logs = rig_->DataLogs("primary");
    ASSERT_EQ(primary_logs.size(), 1u) << rig_->Story();
    const auto primary = FaultRecordsByConnection(rig_->Dump(primary_logs.front()));
    ASSERT_GE(primary.begin()->second.size(), 80u) << rig_->Dump(primary_logs.front());
    EXPECT_EQ(StandbyDifference(*rig_), "") << rig_->Story();
    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
}

} // namespace
} // namespace mvr::road
