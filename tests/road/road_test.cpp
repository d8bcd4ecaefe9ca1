// The whole road as separate processes: QuickFIX clients log on through QSV_Service
// (InboundLink, TagWire, a gateway trader per connection), the traders register with the
// primary KOV_Service, which is logged in to mvr-fake-exchange over KOV_RARE (connection 0)
// and to mvr-fake-exchange-db through KOV_Oracle and a PostgreSQL server of the run's own
// (connections 1 and 2), and replicates its data log to a standby. Run with the traders
// taking their texts as brokers and as administrators.
#include "gateway/remote/remote.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/rpc/rpc.h"
#include "tests/peers/exchange-db/pg_test_server.h"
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

struct RoadCase {
    const char* name;
    bool use_admin;

    friend void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }
};

constexpr RoadCase kRoadCases[] = {
    {"TraderAsBroker", false},
    {"TraderAsAdministrator", true},
};

// The records of a logsift dump by connection. A standby stores in the primary's list order,
// which may differ from the primary's file order, so each connection's records are compared
// as a set of whole records (message id, user, times and text).
std::map<std::string, std::multiset<std::string>> RoadRecordsByConnection(const std::string& dump) {
    std::map<std::string, std::multiset<std::string>> out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("CONID:", 0) != 0)
            continue;
        out[line.substr(0, line.find(','))].insert(line);
    }
    return out;
}

// Reports the client got (not sent again), by ClOrdID.
std::map<std::string, int> RoadReportsByOrder(const std::string& client_output) {
    std::map<std::string, int> out;
    std::istringstream lines(client_output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, id, exec_type, status, poss_dup;
        if (words >> word >> id >> exec_type >> status >> poss_dup && word == "REPORT" &&
            poss_dup != "Y")
            ++out[id];
    }
    return out;
}

// How often the exchange took each order, by the ClOrdID its text carries; `prefix` starts
// the lines of one connection ("cid=1 " for the database exchange's).
std::map<std::string, int> RoadOrdersAtExchange(const std::string& exchange_output,
                                                const std::string& prefix = {}) {
    const std::string kOrder = prefix + "ORDER seq=";
    constexpr std::string_view kText = " text=";
    constexpr std::size_t kClientIdAt = 154;
    std::map<std::string, int> out;
    std::istringstream lines(exchange_output);
    for (std::string line; std::getline(lines, line);) {
        const auto text = line.find(kText);
        if (line.rfind(kOrder, 0) != 0 || text == std::string::npos)
            continue;
        std::string id = line.substr(text + kText.size()).substr(kClientIdAt, 16);
        id.erase(id.find_last_not_of(' ') + 1);
        ++out[id];
    }
    return out;
}

class RoadTest : public ::testing::TestWithParam<RoadCase> {
protected:
    void SetUp() override {
        rig_ = std::make_unique<RoadRig>(RoadOptions{GetParam().use_admin});
        ASSERT_EQ(rig_->StartExchange(), "");
        // Connections 1 and 2 need a PostgreSQL server; without its programs the road runs
        // over connection 0 alone and the tests of the others skip.
        if (!exchange_db::FindServerBinaries()) {
            no_database_ = "connections 1 and 2 not run: no PostgreSQL server programs "
                           "(initdb, pg_ctl) found";
        } else {
            ASSERT_EQ(rig_->StartDatabase(), "");
            ASSERT_EQ(rig_->StartDatabaseExchange(), "") << rig_->Story();
        }
        ASSERT_EQ(rig_->StartPrimary(), "") << rig_->Story();
        ASSERT_TRUE(rig_->Exchange()->Says("RECEIVED 406")) << rig_->Story();
        for (const int cid : DatabaseConnections())
            ASSERT_TRUE(
                rig_->DatabaseExchange()->Says("cid=" + std::to_string(cid) + " RECEIVED 406"))
                << rig_->Story();
        ASSERT_EQ(rig_->StartStandby(), "") << rig_->Story();
        ASSERT_TRUE(ThePrimaryHeardEveryConnection()) << rig_->Story();
        ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
        // The test's own caller reaches the primary through the run's client settings.
        ::setenv("MVR_REGISTRY", rig_->PrimaryRegistryFile().c_str(), 1);
        mvr4::server::remote::RegisterRemoteInterfaces();
    }
    void TearDown() override {
        rig_.reset();
        ::unsetenv("MVR_REGISTRY");
    }

    // Each exchange side announces its venue at the start of a session, and the database
    // side's rows reach the primary at its next poll of them: a trader that registers
    // before the primary has them learns of no venue, and refuses its client's orders as
    // for an unknown exchange. Waits (a minute at most) until the primary's data log holds
    // a record of every connection.
    bool ThePrimaryHeardEveryConnection() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            const auto logs = rig_->DataLogs("primary");
            if (logs.size() == 1 &&
                RoadRecordsByConnection(rig_->Dump(logs.front())).size() == Connections().size())
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // The connections the run has: 0, and 1 and 2 with the exchange's database.
    std::vector<int> Connections() const {
        std::vector<int> out{0};
        for (const int cid : DatabaseConnections())
            out.push_back(cid);
        return out;
    }
    std::vector<int> DatabaseConnections() const {
        return rig_->Settings().database.active ? std::vector<int>{1, 2} : std::vector<int>{};
    }
    // The exchange's output lines of a connection, and their prefix.
    std::pair<std::string, std::string> ExchangeSide(int cid) const {
        if (cid == 0)
            return {rig_->Exchange()->Output(), ""};
        return {rig_->DatabaseExchange()->Output(), "cid=" + std::to_string(cid) + " "};
    }
    // The standby's log holds the primary's records, connection by connection. Both are
    // read again until they agree, as the primary may still be storing.
    void ExpectTheStandbyFollows(std::size_t connections) {
        const auto primary_logs = rig_->DataLogs("primary");
        const auto standby_logs = rig_->DataLogs("standby");
        ASSERT_EQ(primary_logs.size(), 1u) << rig_->Story();
        ASSERT_EQ(standby_logs.size(), 1u) << rig_->Story();
        std::map<std::string, std::multiset<std::string>> primary, standby;
        for (int round = 0; round < 3 && (standby != primary || primary.empty()); ++round)
            mvr::test::WaitFor([&] {
                primary = RoadRecordsByConnection(rig_->Dump(primary_logs.front()));
                standby = RoadRecordsByConnection(rig_->Dump(standby_logs.front()));
                return standby == primary;
            });
        ASSERT_EQ(primary.size(), connections) << rig_->Dump(primary_logs.front());
        for (const auto& [connection, records] : primary)
            EXPECT_EQ(standby[connection], records) << connection;
    }

    std::unique_ptr<RoadRig> rig_;
    std::string no_database_; // why connections 1 and 2 do not run, when they do not
};

// A caller naming a machine outside the valid clients is refused, and the administrators are
// alerted.
TEST_P(RoadTest, ACallerFromAnUnknownMachineIsRefusedAndAlerted) {
    std::u16string server = u"primary";
    COSERVERINFO info{};
    info.pwszName = server.data();
    MULTI_QI qi{};
    qi.pIID = &IBrokerKOV::iid;
    ASSERT_EQ(
        CoCreateInstanceEx(classes::kBrokerKOV.clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi),
        S_OK)
        << rig_->Story();
    auto broker = ComPtr<IBrokerKOV>::Adopt(static_cast<IBrokerKOV*>(qi.pItf));
    const Bstr user(u"intruder");
    const Bstr domain(u"ELSEWHERE");
    const Bstr machine(u"intruder.test");
    SHORT id = 0;
    EXPECT_EQ(broker->Register(user.Get(), domain.Get(), machine.Get(), nullptr, &id),
              KOV_E_MACHINE_NOT_VALID);
    EXPECT_TRUE(rig_->Primary()->Logs("THE SYSTEM IS UNDER ATTACK (Unauthorized machine.)"))
        << rig_->Story();
}

// The client logs on through the host, the trader registers with the primary, and the
// standby's data log holds every record of the primary's, connection by connection.
TEST_P(RoadTest, TheClientLogsOnThroughTheTraderAndTheStandbyFollowsThePrimary) {
    auto client = rig_->Client("client", {"logon", "logout"});
    ASSERT_TRUE(client->Started());
    EXPECT_EQ(client->Wait(std::chrono::seconds(120)), 0) << client->Output() << rig_->Story();
    EXPECT_NE(client->Output().find("DONE"), std::string::npos) << client->Output();

    // The standby takes every record the primary stored, in the primary's list order.
    ExpectTheStandbyFollows(Connections().size());
    EXPECT_EQ(rig_->StopPrimary(), 0) << rig_->Story();
}

// Orders over every connection as the clients and the exchange count them, by ClOrdID: each
// order a client sent reached the exchange once, on its trader's connection, and came back
// with one report; the standby then holds every record of each connection.
TEST_P(RoadTest, EachOrderReachesTheExchangeOnceAndHasOneReport) {
    constexpr int kOrders = 20;
    constexpr const char* kPrefixes[] = {"R", "V", "T"};
    std::vector<std::unique_ptr<RoadProcess>> clients;
    // A trader taking its texts as an administrator is handed every connection's texts and
    // passes them all to its client; the three traders of this host share their machine's
    // one client place at the gateway, so in that mode the connections take turns and a
    // client may see the other connections' reports besides its own.
    for (const int cid : Connections()) {
        clients.push_back(
            rig_->OrderClientOn(cid, "orders" + std::to_string(cid), kOrders, kPrefixes[cid]));
        ASSERT_TRUE(clients.back()->Started());
        if (GetParam().use_admin)
            clients.back()->Wait(std::chrono::seconds(180));
    }
    for (const int cid : Connections()) {
        SCOPED_TRACE(cid);
        auto& client = *clients[static_cast<std::size_t>(cid)];
        EXPECT_EQ(client.Wait(std::chrono::seconds(180)), 0) << client.Output() << rig_->Story();
        const auto reports = RoadReportsByOrder(client.Output());
        const auto [exchange_output, prefix] = ExchangeSide(cid);
        const auto taken = RoadOrdersAtExchange(exchange_output, prefix);
        for (int n = 1; n <= kOrders; ++n) {
            const std::string id = kPrefixes[cid] + std::to_string(n);
            EXPECT_EQ(reports.count(id) ? reports.at(id) : 0, 1) << id << "\n" << client.Output();
            EXPECT_EQ(taken.count(id) ? taken.at(id) : 0, 1) << id << "\n" << rig_->Story();
        }
        EXPECT_EQ(taken.size(), static_cast<std::size_t>(kOrders)) << rig_->Story();
        if (!GetParam().use_admin) {
            EXPECT_EQ(reports.size(), static_cast<std::size_t>(kOrders)) << client.Output();
        }
    }
    ExpectTheStandbyFollows(Connections().size());
    if (!no_database_.empty())
        GTEST_SKIP() << no_database_;
}

// A new order with a ClOrdID the trader already sent today is refused, not sent again.
TEST_P(RoadTest, ARepeatedClOrdIdIsRefusedByTheTrader) {
    auto client = rig_->OrderClient("repeat", 2, "D", true);
    ASSERT_TRUE(client->Started());
    EXPECT_EQ(client->Wait(std::chrono::seconds(180)), 0) << client->Output() << rig_->Story();
    EXPECT_NE(client->Output().find("REFUSED D1"), std::string::npos) << client->Output();
    const auto taken = RoadOrdersAtExchange(rig_->Exchange()->Output());
    EXPECT_EQ(taken.count("D1") ? taken.at("D1") : 0, 1) << rig_->Story();
}

// The trader's host killed with SIGKILL and started again: the gateway lets go of the dead
// trader's registration, so the new trader registers and the client's session goes on.
TEST_P(RoadTest, ATraderHostKilledAndStartedAgainRegistersAgain) {
    {
        auto first = rig_->Client("first", {"logon", "logout"});
        ASSERT_EQ(first->Wait(std::chrono::seconds(120)), 0) << first->Output() << rig_->Story();
    }
    EXPECT_EQ(rig_->StopHost(SIGKILL), 128 + SIGKILL);
    ASSERT_EQ(rig_->StartHost(), "") << rig_->Story();
    auto second = rig_->Client("second", {"logon", "logout"});
    EXPECT_EQ(second->Wait(std::chrono::seconds(120)), 0) << second->Output() << rig_->Story();
    EXPECT_NE(second->Output().find("DONE"), std::string::npos) << second->Output();
    // Its sequence numbers carried on from the first session, with no reset.
    EXPECT_EQ(second->Output().find("|34=1|49=CLIENT1"), std::string::npos) << second->Output();
}

INSTANTIATE_TEST_SUITE_P(UseAdmin, RoadTest, ::testing::ValuesIn(kRoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mvr::road
