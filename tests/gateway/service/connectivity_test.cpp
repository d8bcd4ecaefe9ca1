// The connection table's routing: which connection each id reaches, and how unknown ids
// and missing connections are answered and reported.
#include "gateway/service/connectivity.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"
#include "service_fakes.h"

#include <gtest/gtest.h>

namespace mvr4::server {
namespace {

using service_test::ConnectionLog;
using service_test::FakeMaker;
using service_test::RecordingReporter;

// One value for each Connectivity entry point the route table calls.
enum class Op { connect, disconnect, is_ok, monitor, send };

struct RouteCase {
    const char* name;
    Op op;
    long id;
    HRESULT expected;
    // A non-empty text is the one call the fake connection must record, as
    // "<connection>:<method>".
    const char* reaches; // the call the fake saw, or "" for none
    // Whether exactly one KOV_E_BAD_ARGUMENT report naming the id is expected.
    bool reported;
};

// Connections 0 and 2 exist (1 is inactive); every connection answers S_OK.
constexpr RouteCase kRoutes[] = {
    {"SendToZero", Op::send, 0, S_OK, "0:Send", false},
    {"SendToInactive", Op::send, 1, KOV_E_BAD_ARGUMENT, "", true},
    {"SendToAll", Op::send, 3, KOV_E_BAD_ARGUMENT, "", true},
    {"SendTo256IsNotZero", Op::send, 256, KOV_E_BAD_ARGUMENT, "", true},
    {"SendToNegative", Op::send, -1, KOV_E_BAD_ARGUMENT, "", true},
    {"ConnectTwo", Op::connect, 2, S_OK, "2:Connect", false},
    {"ConnectInactive", Op::connect, 1, KOV_E_BAD_ARGUMENT, "", true},
    {"Connect258IsNotTwo", Op::connect, 258, KOV_E_BAD_ARGUMENT, "", true},
    {"DisconnectZero", Op::disconnect, 0, S_OK, "0:Disconnect", false},
    {"DisconnectFour", Op::disconnect, 4, KOV_E_BAD_ARGUMENT, "", true},
    {"IsOkZero", Op::is_ok, 0, S_OK, "0:IsConnectionOK", false},
    {"IsOkInactiveIsFalseQuietly", Op::is_ok, 1, S_FALSE, "", false},
    {"IsOkAllIsFalseQuietly", Op::is_ok, 3, S_FALSE, "", false},
    {"IsOkFourIsReported", Op::is_ok, 4, KOV_E_BAD_ARGUMENT, "", true},
    {"IsOk256IsReported", Op::is_ok, 256, KOV_E_BAD_ARGUMENT, "", true},
    {"MonitorTwo", Op::monitor, 2, S_OK, "2:MonitorLevel", false},
    {"MonitorInactiveIsOkQuietly", Op::monitor, 1, S_OK, "", false},
    {"MonitorFourIsReported", Op::monitor, 4, KOV_E_BAD_ARGUMENT, "", true},
    {"Monitor259IsReported", Op::monitor, 259, KOV_E_BAD_ARGUMENT, "", true},
};

class ConnectivityRouteTest : public ::testing::TestWithParam<RouteCase> {
protected:
    // Sends a case's operation to the matching Connectivity method with fixed arguments; the
    // output values of SendCTCIMessage are discarded.
    HRESULT Call(Connectivity& table, const RouteCase& c) {
        std::u16string text = u"MB order";
        std::u16string reason;
        std::uint32_t id = 0;
        std::uint32_t sequence = 0;
        std::uint64_t sent = 0;
        switch (c.op) {
        case Op::connect:
            return table.Connect(c.id, -1, &reason);
        case Op::disconnect:
            return table.Disconnect(c.id, true);
        case Op::is_ok:
            return table.IsConnectionOK(c.id);
        case Op::monitor:
            return table.MonitorLevel(c.id, 1);
        case Op::send:
            return table.SendCTCIMessage(c.id, 'A', text, 5, id, sequence, sent);
        }
        // Reached only if op holds a value outside the enum, so every path returns.
        return E_FAIL;
    }
};

TEST_P(ConnectivityRouteTest, Routes) {
    const RouteCase& c = GetParam();
    ConnectionLog log;
    auto reporter = std::make_shared<RecordingReporter>();
    // With the flags {true, false, true, true} and FakeMaker(log) giving no answers, connections 0
    // and 2 exist and both answer S_OK. Ids are not reduced modulo 256: 256 does not reach 0 and
    // 258 does not reach 2. IsConnectionOK answers S_FALSE for 1 and 3 without a report, and
    // MonitorLevel answers S_OK for 1 without one.
    Connectivity table({true, false, true, true}, nullptr, nullptr, FakeMaker(log), reporter);
    EXPECT_EQ(Call(table, c), c.expected);
    const auto calls = log.Calls();
    // Tests the first character, so "" means no call may reach any connection.
    if (*c.reaches)
        EXPECT_EQ(calls, std::vector<std::string>{c.reaches});
    else
        EXPECT_TRUE(calls.empty());
    const auto reports = reporter->Reports();
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
        EXPECT_EQ(reports[0].hr, KOV_E_BAD_ARGUMENT);
        // The report must contain "(CID=" followed by the id as given, so -1 shows as "(CID=-1".
        EXPECT_NE(reports[0].text.find(mvr::text::FormatW(u"(CID=%d", c.id)), std::u16string::npos)
            << mvr::text::ToUtf8(reports[0].text);
    }
}

// Each instance is named after its case, e.g. Table/ConnectivityRouteTest.Routes/SendToZero.
INSTANTIATE_TEST_SUITE_P(Table, ConnectivityRouteTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectivityTest, ReportTextsNameTheIdAndTheOrder) {
    ConnectionLog log;
    auto reporter = std::make_shared<RecordingReporter>();
    // No connection is active, so both calls below fail and each one is reported.
    Connectivity table({false, false, false, false}, nullptr, nullptr, FakeMaker(log), reporter);
    std::u16string text = u"MB\r\nforged";
    std::uint32_t id = 0;
    std::uint32_t sequence = 0;
    std::uint64_t sent = 0;
    EXPECT_EQ(table.SendCTCIMessage(256, 'A', text, 0, id, sequence, sent), KOV_E_BAD_ARGUMENT);
    EXPECT_EQ(table.MonitorLevel(4, 1), KOV_E_BAD_ARGUMENT);
    const auto reports = reporter->Reports();
    ASSERT_EQ(reports.size(), 2u);
    // The message text is copied into the report as it stands, CR LF included; the user id 'A'
    // appears as its numeric value 65.
    EXPECT_EQ(reports[0].text, u"Connectivity::SendCTCIMessage(CID=256,UID=65,BSTR(Message)=MB\r\n"
                               u"forged) Cannot be send. Connection id is invalid or connection "
                               u"is not open.");
    EXPECT_EQ(reports[1].text, u"Connectivity::MonitorLevel(CID=4) : Wrong Connection Id.");
}

TEST(ConnectivityTest, MonitorLevelThreeSetsEveryConnectionWhateverTheyAnswer) {
    ConnectionLog log;
    Connectivity table({true, true, true, true}, nullptr, nullptr,
                       FakeMaker(log, {S_OK, KOV_E_BAD_ARGUMENT, S_OK}), nullptr);
    // The failure from connection 1 neither stops the loop nor changes the result; only three
    // connections are made even though the fourth flag is set.
    EXPECT_EQ(table.MonitorLevel(Connectivity::kAllConnections, 2), S_OK);
    EXPECT_EQ(log.Calls(),
              (std::vector<std::string>{"0:MonitorLevel", "1:MonitorLevel", "2:MonitorLevel"}));
}

TEST(ConnectivityTest, InitializeAndTerminateCarryOnPastAFailure) {
    ConnectionLog log;
    Connectivity table({true, true, true, false}, nullptr, nullptr,
                       FakeMaker(log, {S_OK, E_ACCESSDENIED, KOV_E_FAILURE}), nullptr);
    // Both calls return the first failure, E_ACCESSDENIED, rather than the last, and still go on
    // to connection 2.
    EXPECT_EQ(table.Initialize(), E_ACCESSDENIED);
    EXPECT_EQ(table.Terminate(), E_ACCESSDENIED);
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"0:Initialize", "1:Initialize", "2:Initialize",
                                                     "0:Terminate", "1:Terminate", "2:Terminate"}));
}

TEST(ConnectivityTest, WithoutActiveSectionsTheTableIsEmptyAndRefusesOrders) {
    ConnectionLog log;
    // With none of the first three flags set, Initialize has nothing to call and returns S_OK, and
    // no id can be sent to.
    Connectivity table({false, false, false, true}, nullptr, nullptr, FakeMaker(log), nullptr);
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(table.Initialize(), S_OK);
    std::u16string text = u"MB";
    std::uint32_t id = 0;
    std::uint32_t sequence = 0;
    std::uint64_t sent = 0;
    EXPECT_EQ(table.SendCTCIMessage(0, 'A', text, 0, id, sequence, sent), KOV_E_BAD_ARGUMENT);
}

} // namespace
} // namespace mvr4::server
