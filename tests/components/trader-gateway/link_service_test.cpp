// The whole road through the real gateway: the trader (loaded by class id, with the
// exchange codec) registers with KOV_Service run in the foreground from the test's
// registry, whose connection 0 is logged in to the fake exchange over the real TCP
// transport; a client's order reaches the exchange and the exchange's answer the client.
#include "gateway/remote/remote.h"
#include "interfaces/message_kinds.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/rpc/rpc.h"
#include "tests/components/codec-exchange/text_builder.h"
#include "tests/components/trader-gateway/trader_fixture.h"
#include "tests/gateway/service/broker/gateway_fixture.h"
#include "tests/gateway/service/service_registry.h"
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/peers/exchange/status_texts.h"
#include "tests/support/background_process.h"
#include "tests/support/event_log_text.h"

#include <csignal>
#include <unistd.h>

namespace mvr::trader::test {
namespace {

using mvr4::server::service_test::ServiceRegistry;

// The same firm id is written as the gateway's FirmID and carried in every control and session
// frame the fake exchange sends, so both sides name one firm.
constexpr int kServiceFirm = 4444;
constexpr char16_t kExchangeCodec[] = u"Schedulers\\S1\\Protocols\\MVR5 Protocol";

// The gateway keeps its CTCI port numbers as decimal text rather than as numbers, so a port of
// 40123 is stored as u"40123".
std::u16string ServicePort(std::uint16_t port) {
    return text::FromUtf8(std::to_string(port));
}

class ServiceRoadTest : public TraderTest {
protected:
    // The base set-up runs first because everything below writes into the registry and directories
    // it prepares.
    void SetUp() override {
        // Clearing these variables keeps the gateway processes started here from inheriting
        // service-manager settings from the test's own environment.
        TraderTest::SetUp();
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        ::setenv("MVR_UNIT_DIR", gateway_dir_.Path().c_str(), 1);
        // Both libraries are registered before the gateway registers itself and before the trader
        // loads anything by class id.
        for (const char* library : {"libKOV_RARE.so", "libMVR5_Protocol.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        ConfigureGateway();
        ConfigureTraderForGateway();
        // The registration run reads the settings written just above, so it has to come after both
        // Configure calls; a non-zero exit fails the set-up and shows what the gateway wrote to
        // its error stream.
        const auto registered = RunGateway({"-RegServer"});
        ASSERT_EQ(registered.exit_code, 0) << registered.error;
    }
    void TearDown() override {
        // The trader lets go of the gateway before it stops; the registry goes last.
        if (trader_)
            trader_->Terminate(VARIANT_FALSE);
        // Releasing the trader before signalling the gateway means the gateway stops with no
        // client still attached.
        trader_.Reset();
        if (gateway_) {
            // SIGTERM asks for an orderly stop; anything other than exit code 0 within 60 s fails
            // the test and shows the event log.
            gateway_->Signal(SIGTERM);
            EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
        }
        TraderTest::TearDown();
    }

    void ConfigureGateway() {
        // The registry is built here rather than at construction, so it is made over gateway_dir_
        // only after the base set-up has run.
        registry_.emplace(gateway_dir_);
        ServiceRegistry& r = *registry_;
        char host[256] = {};
        // Passing one byte less than the buffer keeps the last zeroed byte as a terminator, even
        // when a long host name is cut short.
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        // The entry is built from this machine's host name rather than from fixed text.
        r.SetString(u"ValidClients", text::FromUtf8(std::string(host) + "_S1:1"));
        const std::u16string group = text::FromUtf8(mvr4::server::test::PrimaryGroup() + "[" +
                                                    mvr::eventlog::MachineName() + "]");
        r.SetString(u"BrokerGroup", group);
        r.SetString(u"AdminGroup", u"nobody[" + group + u"]");
        r.SetDword(u"FirmID", kServiceFirm);
        r.SetDword(u"ServerID", 3);
        r.SetDword(u"BackupServerMode", 0);
        // The same socket path is written twice: under the gateway's own Rpc key, and under the
        // client servers key named "gw", which is the name ConfigureTraderForGateway gives as
        // KOV_Server. This is what ties the trader's lookup to the socket the gateway serves.
        const std::u16string socket = text::FromUtf8(gateway_dir_.File("gw.sock"));
        const registry::UniqueKey rpc(mvr4::server::service_test::CreateKey(r.Root(), u"Rpc"));
        r.SetString(u"SocketPath", socket, rpc.get());
        const registry::UniqueKey client(mvr4::server::service_test::CreateKey(
            HKEY_LOCAL_MACHINE, std::u16string(rpc::kClientServersKey) + u"\\gw"));
        r.SetString(u"SocketPath", socket, client.get());

        const auto ctci = r.Section(u"CTCI");
        r.SetDword(u"Active", 1, ctci.get());
        r.SetString(u"CommsLoginPassword", u"s3cret", ctci.get());
        r.SetString(u"LocalIPAddress", u"127.0.0.1", ctci.get());
        // The local data port is data_port_, the port the fake exchange connects to in
        // StartGatewayAndLogIn; the remote control port is the exchange's own control port, which
        // it accepts on.
        r.SetString(u"LocalDataPortNumber", ServicePort(data_port_), ctci.get());
        r.SetString(u"LocalControlPortNumber", ServicePort(peers::FreePort()), ctci.get());
        r.SetString(u"RemoteIPAddress", u"127.0.0.1", ctci.get());
        r.SetString(u"RemoteHostname", u"", ctci.get());
        r.SetString(u"RemoteControlPortNumber", ServicePort(exchange_.ControlPort()), ctci.get());
        r.SetDword(u"AutoConnect", 1, r.Section(u"CTCI", true).get());
        for (const auto name : {u"VORN", u"TPZ"})
            r.SetString(u"CommsLoginPassword", u"s3cret", r.Section(name).get());
    }

    void ConfigureTraderForGateway() {
        SetString(kTraderSection, u"KOV_Server", u"gw");
        // The Protocol value matches the last part of kExchangeCodec, so the codec settings
        // written next sit where that name points.
        SetString(kTraderSection, u"Protocol", u"MVR5 Protocol");
        SetString(kExchangeCodec, u"CLSID", u"{F39BB396-2B27-411E-BFE2-32B49F2C3D56}");
        SetString(kExchangeCodec, u"DefaultValues", u"");
    }

    // This blocks until KOV_Service exits or 60 s pass, and returns its exit code and captured
    // output; it runs in gateway_dir_ so it finds its files there.
    process::Result RunGateway(std::vector<std::string> arguments) {
        process::Options options;
        options.argv = {(BinaryDir() / "KOV_Service").string()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.capture_output = true;
        options.capture_error = true;
        options.working_directory = gateway_dir_.Path();
        options.timeout = std::chrono::seconds(60);
        return process::Run(options);
    }

    // The gateway's event log as text, attached to failing assertions so a hang or a refusal shows
    // what the gateway reported.
    std::string AllLogged() const { return mvr::test::EventLogText(event_log_); }

    // Starts the gateway and plays the exchange's side of the login of connection 0.
    void StartGatewayAndLogIn() {
        // With no arguments the gateway runs as the service itself; its console output goes to
        // gateway.out.
        gateway_ = std::make_unique<mvr::test::BackgroundProcess>(
            std::vector<std::string>{(BinaryDir() / "KOV_Service").string()},
            gateway_dir_.Path() / "gateway.out");
        ASSERT_TRUE(gateway_->Started());
        // The order is fixed: the gateway dials the exchange's control port, the exchange then
        // connects to the gateway's data port, and only after that does the gateway's login
        // arrive.
        ASSERT_TRUE(exchange_.AcceptControl(60000)) << AllLogged();
        ASSERT_TRUE(exchange_.ConnectData(data_port_));
        const auto login = exchange_.ReadControl(30000);
        ASSERT_TRUE(login) << AllLogged();
        ASSERT_EQ(peers::ControlCode(*login), peers::kLogin);
        // The exchange's two answers to the login follow, in this order.
        ASSERT_TRUE(exchange_.SendControl(peers::ExchangeControl(1, 510, kServiceFirm)));
        ASSERT_TRUE(
            exchange_.SendControl(peers::ExchangeControl(2, 508, kServiceFirm, "00000000")));
        // The gateway's next control request only has to arrive; its content is not checked.
        const auto request = exchange_.ReadControl(30000);
        ASSERT_TRUE(request) << AllLogged();
        // The gateway counts as ready only once it logs that the service started; the trader's
        // Start before that point could find nothing to register with.
        ASSERT_TRUE(WaitFor([&] {
            return AllLogged().find("Service started") != std::string::npos;
        })) << AllLogged();
    }

    mvr::test::TempDir gateway_dir_{"mvr-kov"};
    std::optional<ServiceRegistry> registry_;
    peers::FakeExchange exchange_;
    // A free port is chosen when the fixture is built, before SetUp writes it into the CTCI
    // settings.
    std::uint16_t data_port_ = peers::FreePort();
    std::unique_ptr<mvr::test::BackgroundProcess> gateway_;
};

// The exchange's acceptance of order ORD-1 for the broker whose user id is `user`.
std::string AcceptedReport(char user) {
    // The user id at position 5 is the one the gateway put into the order frame, so the acceptance
    // goes back to this broker; position 175 carries ORD-1, which the client sees again as its
    // ClOrdID.
    const std::u16string text = xc::testing::TextBuilder("TB", 327)
                                    .Put(4, std::string(1, '3'))
                                    .Put(5, std::string(1, user))
                                    .Put(7, "M001")
                                    .Put(11, "TRD01")
                                    .Put(16, "000042")
                                    .Put(22, "XATH")
                                    .Put(26, "N")
                                    .Put(27, "M")
                                    .Put(28, "B")
                                    .Put(42, "Y")
                                    .Put(43, "ALPHA")
                                    .Put(58, "4")
                                    .Put(62, "000100000")
                                    .Put(71, "000000000100")
                                    .Put(107, "000000000100")
                                    .Put(140, "DNL")
                                    .Put(175, "ORD-1")
                                    .Put(223, "0000000199991231")
                                    .Put(239, "O ")
                                    .Put(261, "0")
                                    .Put(307, "20260315093000123456");
    return text::ToUtf8(text);
}

TEST_F(ServiceRoadTest, AnOrderReachesTheExchangeAndItsAnswerTheClient) {
    // The helper's ASSERTs only return from the helper, so this wrapper is what stops the test
    // when the gateway or the login failed.
    ASSERT_NO_FATAL_FAILURE(StartGatewayAndLogIn());
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    // The exchange's start-of-session statuses, which the trader's order checks need.
    std::uint32_t sequence = 0;
    for (const std::string& status :
         peers::VenueStatusTexts("ABCD", {"ALPHA"}, "20260315090000000000"))
        ASSERT_TRUE(exchange_.SendData(peers::SessionFrame(++sequence, kServiceFirm, status)));
    // Statuses are kept in exchange form: the trader logs them without passing them on.
    ASSERT_TRUE(WaitFor([&] {
        std::size_t kept = 0;
        for (const auto& r : LogRecords())
            kept += r.type == ZARIX_MESSAGE_TYPE || r.type == kinds::SECURITY_STATUS ||
                    r.type == kinds::TRADING_SESSION_STATUS;
        return kept >= sequence;
    })) << AllLogged();

    ASSERT_EQ(FromClient("35=D|", 2,
                         "11=ORD-1|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|1=ACC|"
                         "48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|59=0|"
                         "60=20260101-00:00:00|"),
              S_OK);
    const auto frame = exchange_.ReadData(30000);
    ASSERT_TRUE(frame) << AllLogged();
    // More than 20 bytes guarantees that offsets 17 to 22, read just below, lie inside the frame.
    ASSERT_GT(frame->size(), 20u);
    EXPECT_EQ(frame->substr(17, 2), "MB") << *frame;
    // The order's user id is read from the frame the gateway sent, not assumed, and echoed in the
    // exchange's answer.
    const char user = (*frame)[17 + 5];
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());

    // The acceptance continues the frame numbering after the statuses.
    ASSERT_TRUE(
        exchange_.SendData(peers::SessionFrame(++sequence, kServiceFirm, AcceptedReport(user))));
    ASSERT_TRUE(WaitFor([&] { return !hook_->OfType(kinds::EXECUTION_REPORT).empty(); }))
        << AllLogged();
    const Seen report = hook_->OfType(kinds::EXECUTION_REPORT).front();
    EXPECT_EQ(report.Value(ClOrdID), "ORD-1");
    // Tag 56, the FIX TargetCompID, shows the report was addressed to the client that sent the
    // order.
    EXPECT_EQ(report.Value(56), "CLIENT1");
    EXPECT_TRUE(hook_->Fatal().empty());
}

} // namespace
} // namespace mvr::trader::test
