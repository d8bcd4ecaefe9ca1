#pragma once
// KOV_Service run by a test: a registry and event log of the test's own, the fake exchange
// on connection 0, and clients reaching the gateway over its Unix socket.
#include "gateway/remote/remote.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "service_registry.h"
#include "tests/gateway/service/broker/gateway_fixture.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/support/background_process.h"
#include "tests/support/binaries.h"
#include "tests/support/event_log_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace mvr4::server::program {

using service_test::ServiceRegistry;

inline constexpr int kFirm = 4444;

std::u16string PortText(std::uint16_t port);
// The exchange's answer to an order of server 3 for broker `user`.
std::string Reply(char user);

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever runs the tests, the program must not take itself for a systemd service.
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        ::setenv("MVR_UNIT_DIR", dir_.Path().c_str(), 1);
    }

    mvr::process::Result RunProgram(std::vector<std::string> arguments) {
        mvr::process::Options options;
        options.argv = {(mvr::test::BinaryDir() / "KOV_Service").string()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.capture_output = true;
        options.capture_error = true;
        options.working_directory = dir_.Path();
        options.timeout = std::chrono::seconds(60);
        return mvr::process::Run(options);
    }

    bool Logged(std::string_view text) const {
        return mvr::test::EventLogHas(dir_.EventLog(), text);
    }
    std::string AllLogged() const { return mvr::test::EventLogText(dir_.EventLog()); }

    mvr::test::TempDir dir_{"svcprogram", mvr::test::TempEnv::RegistryAndEventLog};
};

class ForegroundTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_EQ(mvr::test::CallExport("libKOV_RARE.so", "DllRegisterServer"), S_OK);
        registry_.SetDword(u"FirmID", kFirm);
        registry_.SetDword(u"ServerID", 3);
        registry_.SetDword(u"BackupServerMode", 0);
        const mvr::registry::UniqueKey rpc(service_test::CreateKey(registry_.Root(), u"Rpc"));
        registry_.SetString(u"SocketPath", mvr::text::FromUtf8(dir_.File("gw.sock")), rpc.get());

        const auto ctci = registry_.Section(u"CTCI");
        registry_.SetDword(u"Active", 1, ctci.get());
        registry_.SetString(u"CommsLoginPassword", u"s3cret", ctci.get());
        registry_.SetString(u"LocalIPAddress", u"127.0.0.1", ctci.get());
        registry_.SetString(u"LocalDataPortNumber", PortText(data_port_), ctci.get());
        registry_.SetString(u"LocalControlPortNumber", PortText(mvr::peers::FreePort()),
                            ctci.get());
        registry_.SetString(u"RemoteIPAddress", u"127.0.0.1", ctci.get());
        registry_.SetString(u"RemoteHostname", u"", ctci.get());
        registry_.SetString(u"RemoteControlPortNumber", PortText(exchange_.ControlPort()),
                            ctci.get());
        const auto limits = registry_.Section(u"CTCI", true);
        registry_.SetDword(u"AutoConnect", 1, limits.get());
        for (const auto name : {u"VORN", u"TPZ"})
            registry_.SetString(u"CommsLoginPassword", u"s3cret", registry_.Section(name).get());

        const auto registered = RunProgram({"-RegServer"});
        ASSERT_EQ(registered.exit_code, 0) << registered.error;
    }

    // Starts the gateway and plays the exchange's side of the login of connection 0.
    void StartAndLogIn();
    int Count(std::string_view text) const;

    ServiceRegistry registry_{dir_};
    mvr::peers::FakeExchange exchange_;
    std::uint16_t data_port_ = mvr::peers::FreePort();
    std::unique_ptr<mvr::test::BackgroundProcess> gateway_;
};

// The real book and client classes, reached by clients of this process.
class ClientRoadTest : public ForegroundTest {
protected:
    void SetUp() override {
        ForegroundTest::SetUp();
        if (HasFatalFailure())
            return;
        remote::RegisterRemoteInterfaces();
        const mvr::registry::UniqueKey client(service_test::CreateKey(
            HKEY_LOCAL_MACHINE, std::u16string(mvr::rpc::kClientServersKey) + u"\\gw"));
        registry_.SetString(u"SocketPath", mvr::text::FromUtf8(dir_.File("gw.sock")), client.get());
    }

    // Which of the two groups this user is a member of.
    void SetGroups(bool broker, bool admin) {
        const std::u16string group =
            mvr::text::FromUtf8(test::PrimaryGroup() + "[" + mvr::eventlog::MachineName() + "]");
        registry_.SetString(u"BrokerGroup", broker ? group : u"nobody[" + group + u"]");
        registry_.SetString(u"AdminGroup", admin ? group : u"nobody[" + group + u"]");
    }

    // A broker of this process registered with `sink`, once connection 0 is up; its user id
    // in `user`.
    void RegisterBroker(mvr::ComPtr<IBrokerKOV>& broker, test::ClientSink& sink, SHORT& user);
    // An order of `broker` reaches the exchange, whose answer (frame `serial`) reaches the
    // broker's callback.
    void OrderIsAnswered(IBrokerKOV& broker, test::ClientSink& sink, SHORT user,
                         std::uint32_t serial);

    const std::string machine_ = mvr::text::ToUtf8(service_test::ClientMachine());
};

} // namespace mvr4::server::program
