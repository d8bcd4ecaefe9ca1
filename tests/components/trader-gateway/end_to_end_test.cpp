// Whole runs with QuickFIX as the client: through InboundLink and a scheduler run in this
// process (so the trader's clock can be moved on), and through QSV_Service killed with
// SIGKILL and started again.
#include "trader_fixture.h"

#include "host/scheduler.h"
#include "platform/process/process.h"
#include "tests/support/background_process.h"
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace mvr::trader::test {
namespace {

using mvr::test::FreePort;

// The engine's own bound on SendingTime, as a client firm runs it.
constexpr const char* kEngineLatency = "default";

// The first message the client received ("IN <text>", SOH as '|') that holds every one of
// `parts`; empty when none did.
std::string Received(const std::string& output, std::initializer_list<std::string_view> parts) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("IN "))
            continue;
        if (std::all_of(parts.begin(), parts.end(),
                        [&](std::string_view part) { return line.find(part) != line.npos; }))
            return line;
    }
    return {};
}
template <class... Parts> std::string Received(const std::string& output, Parts... parts) {
    return Received(output, {std::string_view(parts)...});
}

// The value of `tag` in a received message; empty when it has none.
std::string FieldOf(const std::string& message, const std::string& tag) {
    const auto at = message.find("|" + tag + "=");
    if (at == std::string::npos)
        return {};
    const auto from = at + tag.size() + 2;
    return message.substr(from, message.find('|', from) - from);
}

// A QuickFIX client running its steps in the background, its output in a file.
class Client : public mvr::test::BackgroundProcess {
public:
    Client(const std::filesystem::path& output, std::vector<std::string> argv)
        : BackgroundProcess(std::move(argv), output), output_(output) {}
    std::string Output() const { return mvr::test::ReadAll(output_); }
    bool Saw(const std::string& text) const {
        return WaitFor([&] { return Output().find(text) != std::string::npos; });
    }

private:
    std::filesystem::path output_;
};

class EndToEnd : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        ASSERT_EQ(CallExport("libInboundLink.so", "DllRegisterServer"), S_OK);
        port_ = FreePort();
        const std::u16string s1 = u"Schedulers\\S1";
        SetNumber(s1, u"Active", 1);
        SetNumber(s1, u"Timeout", 100);
        SetNumber(s1, u"MaxNumOfFailures", 3);
        SetNumber(s1, u"StopTimeout", 5000);
        const std::u16string l1 = s1 + u"\\Listeners\\L1";
        SetString(l1, u"CLSID", u"{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}");
        SetNumber(l1, u"Timeout", 200);
        SetNumber(l1, u"ClientPort", 0);
        SetString(l1, u"ClientAddress", u"127.0.0.1");
        SetNumber(l1, u"ThisPort", port_);
        SetString(l1, u"ThisAddress", u"127.0.0.1");
        SetString(l1, u"CompID", u"CLIENT1");
        SetString(l1, u"SubID", u"DESK");
        SetString(l1, u"Protocol", u"FIX Protocol");
        SetString(l1, u"ListenerName", u"inbound");
        store_ = dir_ / "quickfix";
    }
    void TearDown() override {
        if (scheduler_)
            scheduler_->Terminate();
        scheduler_.Reset();
        TraderTest::TearDown();
    }
    void StartHost() {
        scheduler_ = host::CScheduler::Create();
        ASSERT_EQ(scheduler_->Initialize(u"QSV_Service", kRoot, u"S1", Journal()), S_OK);
    }
    // `max_latency`: the client's bound on SendingTime in seconds, or kEngineLatency.
    std::unique_ptr<Client> RunClient(const std::string& name, const char* max_latency,
                                      std::vector<std::string> steps) {
        std::vector<std::string> argv{(BinaryDir() / "trader_fix_peer").string(),
                                      std::to_string(port_),
                                      "CLIENT1",
                                      "GATEWAY",
                                      store_.string(),
                                      max_latency};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return std::make_unique<Client>(dir_ / (name + ".txt"), argv);
    }
    // The client's run ended well, and neither side refused a message of the other.
    static void ExpectClean(Client& client) {
        EXPECT_EQ(client.Wait(std::chrono::seconds(120)), 0) << client.Output();
        const std::string out = client.Output();
        EXPECT_NE(out.find("DONE"), std::string::npos) << out;
        EXPECT_EQ(out.find("|35=3|"), std::string::npos) << out; // no session Reject
        EXPECT_EQ(out.find("too low"), std::string::npos) << out;
    }

    std::uint16_t port_ = 0;
    std::filesystem::path store_;
    ComPtr<host::CScheduler> scheduler_;
};

TEST_F(EndToEnd, QuickFixKeepsItsSessionThroughHeartbeatsTestRequestsGapsAndResends) {
    StartHost();
    auto client = RunClient("client", kEngineLatency,
                            {"logon", "heartbeat", "testrequest", "order:O1", "report:O1", "gap:3",
                             "order:O2", "resendrequest", "report:O2", "rewind", "resent:O1",
                             "resent:O2", "logout"});
    ASSERT_TRUE(client->Started());
    // HeartBtInt 30: the trader keeps 32 s, so 35 s on it sends a Heartbeat, and 47 s on
    // (12 s after that one) a TestRequest, which QuickFIX answers.
    ASSERT_TRUE(client->Saw("STEP heartbeat")) << client->Output();
    ClockAhead(35);
    ASSERT_TRUE(client->Saw("STEP testrequest")) << client->Output();
    ClockAhead(47);
    ASSERT_TRUE(client->Saw("STEP order:O1")) << client->Output();
    time::Clock::Reset();
    ExpectClean(*client);
    const std::string out = client->Output();
    EXPECT_NE(out.find("|108=30|"), std::string::npos);
    EXPECT_NE(out.find("|112=ZARIX|"), std::string::npos);
}

TEST_F(EndToEnd, AnOrderTheExchangeCouldNotTakeAsSentGetsARejectAndGoesNoFurther) {
    StartHost();
    // Each refused order still takes its number: the session goes on without a resend.
    auto client = RunClient("client", kEngineLatency,
                            {"logon", "twice:T1:40=1", "reject:40:13", "value:S1:54=Z",
                             "reject:54:5", "value:Q1:38=+200.00", "reject:38:6", "value:P1:44=1e3",
                             "reject:44:6", "order:O1", "report:O1", "noreport:T1", "noreport:S1",
                             "noreport:Q1", "noreport:P1", "logout"});
    EXPECT_EQ(client->Wait(std::chrono::seconds(120)), 0) << client->Output();
    const std::string out = client->Output();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_NE(out.find("|40=7|40=1|"), std::string::npos) << out; // as sent
    EXPECT_NE(out.find("|58=Tag appears more than once|"), std::string::npos) << out;
    EXPECT_EQ(out.find("|35=2|"), std::string::npos) << out; // nothing asked for again
}

// A message sent again on a ResendRequest carries the time it goes as SendingTime and the
// time it first went as OrigSendingTime: a client whose bound on SendingTime it has long
// passed takes it, without a Reject, and matches it to what it first had.
TEST_F(EndToEnd, QuickFixTakesAResendOlderThanItsLatencyBound) {
    StartHost();
    // The first run's messages go ten seconds behind the clock, within the engine's bound.
    time::Clock::SetOffset(-std::chrono::seconds(10));
    std::string first_report;
    {
        auto first =
            RunClient("first", kEngineLatency, {"logon", "order:A1", "report:A1", "logout"});
        ExpectClean(*first);
        first_report = Received(first->Output(), "|11=A1|");
    }
    time::Clock::Reset();
    const std::string first_sent = FieldOf(first_report, "52");
    ASSERT_NE(first_sent, "") << first_report;
    auto second = RunClient("second", "3", {"logon", "rewind", "resent:A1", "logout"});
    ExpectClean(*second);
    const std::string resent = Received(second->Output(), "|43=Y|", "|11=A1|");
    EXPECT_EQ(FieldOf(resent, "122"), first_sent) << resent;
    EXPECT_GT(FieldOf(resent, "52"), first_sent) << resent;
    EXPECT_EQ(FieldOf(resent, "34"), FieldOf(first_report, "34")) << resent;
}

// A busy day has used up the trader's log of the configured size: the host started again
// answers the client's next Logon after every number the client has, and sends again what
// it asks for.
TEST_F(EndToEnd, AHostStartedAgainOnAUsedUpLogResumesAfterWhatTheClientHas) {
    UseUpLog(100 * 1048576);
    StartHost();
    {
        auto first =
            RunClient("first", kEngineLatency, {"logon", "order:F1", "report:F1", "logout"});
        ExpectClean(*first);
    }
    scheduler_->Terminate();
    scheduler_.Reset();
    StartHost();
    auto second = RunClient("second", kEngineLatency, {"logon", "rewind", "resent:F1", "logout"});
    ExpectClean(*second);
}

TEST_F(EndToEnd, QuickFixResumesItsSessionWithAServiceKilledAndStartedAgain) {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    process::Options reg;
    reg.argv = {(BinaryDir() / "QSV_Service").string(), "-RegServer"};
    ASSERT_TRUE(process::Run(reg).ok());
    const auto service = [&](const char* name) {
        return std::make_unique<mvr::test::BackgroundProcess>(
            std::vector<std::string>{(BinaryDir() / "QSV_Service").string()}, dir_ / name);
    };
    auto first = service("service1.txt");
    ASSERT_TRUE(first->Started());
    {
        auto client =
            RunClient("first", kEngineLatency, {"logon", "order:K1", "report:K1", "logout"});
        ExpectClean(*client);
    }
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    auto second = service("service2.txt");
    ASSERT_TRUE(second->Started());
    auto client = RunClient("second", kEngineLatency, {"logon", "rewind", "resent:K1", "logout"});
    ExpectClean(*client);
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(), 0);
}

} // namespace
} // namespace mvr::trader::test
