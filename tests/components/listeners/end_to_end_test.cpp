// Whole runs through a real QSV_Service: QuickFIX logs on through InboundLink to the session
// trader, exchanges heartbeats, gets its execution report and logs out; and the session
// trader logs on through OutboundLink to a QuickFIX acceptor, whose dropped connection
// puts the listener into the error state.
#include "listener_fixture.h"
#include "platform/process/process.h"
#include "tests/support/background_process.h"

#include <csignal>
#include <fstream>

namespace mvr::listeners::test {
namespace {

// A QSV_Service run in the foreground, its output in a file; killed if a test leaves it.
class Service : public mvr::test::BackgroundProcess {
public:
    explicit Service(const std::filesystem::path& output)
        : BackgroundProcess({(BinaryDir() / "QSV_Service").string()}, output) {}
    // SIGTERM, then the exit status (-1 when it did not end within 20 s).
    int Stop() {
        Signal(SIGTERM);
        return Wait();
    }
};

class EndToEnd : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CallExport("libListenerTestTrader.so", "DllRegisterServer"), S_OK);
        record_ = (dir_ / "record.txt").string();
        ::setenv("MVR_LISTENER_TEST_RECORD", record_.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        port_ = FreePort();
        SetNumber(u"Schedulers\\S1", u"Active", 1);
        SetNumber(u"Schedulers\\S1", u"Timeout", 100);
        SetNumber(u"Schedulers\\S1", u"MaxNumOfFailures", 3);
        const std::u16string trader = u"Schedulers\\S1\\Trader";
        SetString(trader, u"CLSID", u"{A7E1D3C2-5B4F-4E2A-9C1D-7F3B2A6E8D01}");
        SetString(trader, u"CompID", u"GATEWAY");
        SetString(trader, u"SubID", u"GW");
        SetString(trader, u"Protocol", u"FIX Protocol");
        process::Options reg;
        reg.argv = {(BinaryDir() / "QSV_Service").string(), "-RegServer"};
        ASSERT_TRUE(process::Run(reg).ok());
    }
    void TearDown() override {
        ::unsetenv("MVR_LISTENER_TEST_RECORD");
        ListenerTest::TearDown();
    }

    process::Result RunPeer(const char* mode, const char* sender, const char* target) {
        process::Options options;
        options.argv = {(BinaryDir() / "fix_session_peer").string(), mode, std::to_string(port_),
                        sender, target};
        options.capture_output = true;
        options.capture_error = true;
        options.timeout = std::chrono::seconds(60);
        return process::Run(options);
    }
    std::string Recorded() const {
        std::ifstream in(record_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::string record_;
    std::uint16_t port_ = 0;
};

TEST_F(EndToEnd, QuickFixLogsOnThroughInboundLinkGetsItsReportAndLogsOut) {
    ConfigureInbound(port_);
    SetString(Own(), u"CLSID", u"{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}");
    SetString(u"Schedulers\\S1\\Trader", u"Listeners", u"CLIENT1");
    Service service(dir_ / "service.txt");
    ASSERT_TRUE(service.Started());
    // The trader starts its listener once the host first asks for its state.
    ASSERT_TRUE(WaitFor([&] { return Has(Recorded(), "OUT control to CLIENT1"); }));

    const auto run = RunPeer("initiate", "CLIENT1", "GATEWAY");
    EXPECT_TRUE(run.ok()) << run.output << run.error;
    for (const char* milestone :
         {"LOGON", "HEARTBEAT", "EXECUTION_REPORT ORD-1 0", "LOGOUT", "DONE"})
        EXPECT_TRUE(Has(run.output, milestone)) << milestone << "\n" << run.output;
    const std::string recorded = Recorded();
    for (const char* seen : {"IN A from CLIENT1", "IN D from CLIENT1", "IN 5 from CLIENT1"})
        EXPECT_TRUE(Has(recorded, seen)) << seen << "\n" << recorded;
    EXPECT_EQ(service.Stop(), 0);
}

TEST_F(EndToEnd, OutboundLinkLogsOnToQuickFixAndTheDroppedConnectionIsTheErrorState) {
    ConfigureOutbound(port_);
    SetString(Own(), u"CLSID", u"{69E2ACA4-1D7B-4E74-B4E9-0DC2929AA333}");
    SetString(Own(), u"CompID", u"EXCH");
    SetString(u"Schedulers\\S1\\Trader", u"Listeners", u"EXCH");
    SetString(u"Schedulers\\S1\\Trader", u"Initiate", u"1");
    // QuickFIX listens first; the service then connects out to it.
    std::optional<process::Result> run;
    std::thread acceptor([&] { run = RunPeer("accept", "EXCH", "GATEWAY"); });
    EXPECT_TRUE(WaitFor([&] { return Peer::Connect(port_).Connected(); }));
    Service service(dir_ / "service.txt");
    acceptor.join(); // the acceptor's own waits are bounded
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->ok()) << run->output << run->error;
    EXPECT_TRUE(Has(run->output, "LOGON")) << run->output;
    EXPECT_TRUE(WaitFor([&] { return Has(Recorded(), "EXECUTION_REPORT T-ORD-1 0"); }))
        << Recorded();
    // The acceptor dropped the connection: the listener reports it and the host restarts.
    EXPECT_TRUE(WaitForEvent("ONLINE_LISTENER_STATE Remote site closed the socket."));
    EXPECT_TRUE(WaitForEvent("Listener is in error state."));
    EXPECT_TRUE(WaitFor([&] {
        const std::string r = Recorded();
        return r.find("OUT control to EXCH") != r.rfind("OUT control to EXCH");
    })) << Recorded();
    EXPECT_EQ(service.Stop(), 0);
}

} // namespace
} // namespace mvr::listeners::test
