// KOV_Service itself, from a test registry: the exit codes of the command words, the unit
// a service registration writes, and a foreground run whose connection 0 logs in to the
// fake exchange over the real TCP transport and which SIGTERM stops cleanly.
#include "gateway/remote/remote.h"
#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "service_registry.h"
#include "tests/gateway/service/broker/gateway_fixture.h"
#include "tests/gateway/service/gateway_program.h"
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/support/background_process.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace mvr4::server {
namespace {

using namespace program;
using test::ClientSink;
using test::TakeError;

// Nothing happens without the service key and its LogDirectory, whatever the word.
TEST_F(ProgramTest, EveryWordNeedsTheKeyAndLogDirectory) {
    const std::vector<std::vector<std::string>> lines = {
        {"-Instance"}, {"-UnregServer"}, {"-RegServer"}, {"-Service"}, {"-Run"}, {}};
    for (const auto& line : lines) {
        const auto result = RunProgram(line);
        EXPECT_EQ(result.exit_code, 1) << (line.empty() ? "no word" : line[0]);
    }
    ServiceRegistry registry(dir_);
    registry.Delete(u"LogDirectory");
    for (const auto& line : lines) {
        const auto result = RunProgram(line);
        EXPECT_EQ(result.exit_code, 1) << (line.empty() ? "no word" : line[0]);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "instance"));
}

// The event source is open before the trace log is made, so an operator learns from the
// event log that there is none, and why.
TEST_F(ProgramTest, ATraceLogThatCannotBeCreatedIsReportedToTheEventLogWithItsReason) {
    ServiceRegistry registry(dir_);
    const std::string path = dir_.File("no-such-directory/trace.log");
    registry.SetDword(u"TraceLogMemoryFlag", 1);
    registry.SetString(u"TraceLogFilePath", mvr::text::FromUtf8(path));
    const auto result = RunProgram({"-Instance"});
    ASSERT_EQ(result.exit_code, 0) << result.error;
    EXPECT_TRUE(Logged("Cannot create/open Trace Log!")) << AllLogged();
    EXPECT_TRUE(Logged(path + ": No such file or directory")) << AllLogged();
}

TEST_F(ProgramTest, RegistrationWritesAUnitForADedicatedUserAndRemovesIt) {
    ServiceRegistry registry(dir_);
    ASSERT_EQ(RunProgram({"-Instance"}).exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "instance"));

    const auto registered = RunProgram({"-Service"});
    ASSERT_EQ(registered.exit_code, 0) << registered.error;
    const std::string unit = mvr::test::ReadAll(dir_.Path() / "KOV_Service.service");
    EXPECT_NE(unit.find("User=mvr"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("User=root"), std::string::npos);
    EXPECT_NE(unit.find("MVR_REGISTRY="), std::string::npos);

    ASSERT_EQ(RunProgram({"-UnregServer"}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "KOV_Service.service"));
    // Without the AppID a start without a word has nothing to go by.
    EXPECT_NE(RunProgram({}).exit_code, 0);
}

// Started by systemd with the start parameter -D and no debugger attached, the service
// says so and runs on instead of trapping.
TEST_F(ProgramTest, ADebugBreakWithoutADebuggerIsOnlyReported) {
    ServiceRegistry registry(dir_);
    registry.SetDword(u"BackupServerMode", 0);
    const mvr::registry::UniqueKey rpc(service_test::CreateKey(registry.Root(), u"Rpc"));
    registry.SetString(u"SocketPath", mvr::text::FromUtf8(dir_.File("gw.sock")), rpc.get());
    ASSERT_EQ(RunProgram({"-Service"}).exit_code, 0);
    ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
    mvr::test::BackgroundProcess gateway({(mvr::test::BinaryDir() / "KOV_Service").string(), "-D"},
                                         dir_.Path() / "gateway.out");
    ::unsetenv("INVOCATION_ID");
    ASSERT_TRUE(gateway.Started());
    EXPECT_TRUE(mvr::test::WaitFor([&] { return Logged("Service started"); })) << AllLogged();
    EXPECT_NE(mvr::test::ReadAll(dir_.Path() / "gateway.out").find("no debugger is attached"),
              std::string::npos);
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_TRUE(Logged("Service stopped"));
}

// A crash leaves a text report beside the program, readable by its owner only, that
// names the signal and holds no memory image.
TEST_F(ProgramTest, ACrashLeavesAReportBesideTheProgram) {
    ServiceRegistry registry(dir_);
    registry.SetDword(u"BackupServerMode", 0);
    const mvr::registry::UniqueKey rpc(service_test::CreateKey(registry.Root(), u"Rpc"));
    registry.SetString(u"SocketPath", mvr::text::FromUtf8(dir_.File("gw.sock")), rpc.get());
    const auto report = mvr::test::BinaryDir() / "KOV_Service.dmp";
    std::filesystem::remove(report);
    mvr::test::BackgroundProcess gateway(
        {(mvr::test::BinaryDir() / "KOV_Service").string(), "-Run"}, dir_.Path() / "gateway.out");
    ASSERT_TRUE(gateway.Started());
    ASSERT_TRUE(mvr::test::WaitFor([&] { return Logged("Service started"); })) << AllLogged();
    gateway.Signal(SIGSEGV);
    EXPECT_EQ(gateway.Wait(std::chrono::seconds(60)), 128 + SIGSEGV);
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_EQ(std::filesystem::status(report).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string text = mvr::test::ReadAll(report);
    EXPECT_NE(text.find("SIGSEGV"), std::string::npos) << text;
    EXPECT_LT(text.size(), 1u << 20);
    std::filesystem::remove(report);
}

TEST_F(ForegroundTest, ConnectionZeroLogsInAndSigtermStopsCleanly) {
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_EQ(Count("Service started"), 1);
    EXPECT_EQ(Count("Service stopped"), 1) << AllLogged();
}

// A retransmission range error needs manual recovery: the session stops the gateway.
TEST_F(ForegroundTest, ARangeErrorFromTheExchangeStopsTheGateway) {
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(3, 541, kFirm)));
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_EQ(Count("KOV_ServiceModule::Restart(Service stops"), 1) << AllLogged();
    EXPECT_EQ(Count("Service restarted"), 0) << AllLogged();
    EXPECT_EQ(Count("Service started"), 1);
    EXPECT_EQ(Count("Service stopped"), 1);
}

// The whole road with the real book and client classes: a broker's order reaches the exchange
// and its answer the broker's callback, an administrator sees the traffic and runs a
// command, and a caller outside the groups is refused.
TEST_F(ClientRoadTest, ABrokersOrderIsAnsweredThroughItsCallbackAndOutsidersAreRefused) {
    SetGroups(true, false);
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
    mvr::ComPtr<IBrokerKOV> broker;
    auto sink = ClientSink::Create();
    SHORT user = 0;
    ASSERT_NO_FATAL_FAILURE(RegisterBroker(broker, *sink, user));
    EXPECT_EQ(user, '1');
    ASSERT_NO_FATAL_FAILURE(OrderIsAnswered(*broker, *sink, user, 1));

    // This user is no member of the administrators' group.
    auto admin = test::ActivateOnGw<IAdmin>(mvr::classes::kAdmin.clsid);
    ASSERT_TRUE(admin);
    EXPECT_EQ(test::RegisterAdmin(*admin, machine_, nullptr), KOV_E_NOT_IN_GROUP);

    ASSERT_EQ(broker->Unregister(), S_OK);
    broker = {};
    admin = {};
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_EQ(Count("Service stopped"), 1) << AllLogged();
}

// What an administrator's callback is told, one line per call.
class MonitorSink final : public mvr::ComObject<MonitorSink, IMonitor> {
public:
    void* QueryExtra(REFIID) { return nullptr; }
    HRESULT NewCCMMessage(LONG connection, BSTR text, LONG, ULONGLONG) override {
        return Add("ccm " + std::to_string(connection) + " " + Text(text));
    }
    HRESULT NewDataMessage(LONG connection, BSTR text, ULONG, VARIANT_BOOL, ULONGLONG,
                           ULONGLONG) override {
        return Add("data " + std::to_string(connection) + " " + Text(text));
    }
    HRESULT NewUser(BSTR machine, LONG) override { return Add("user " + Text(machine)); }
    HRESULT NewKOVError(BSTR, HRESULT) override { return S_OK; }

    bool Saw(const std::string& line) {
        return mvr::test::WaitFor([&] {
            std::lock_guard lock(mutex_);
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

private:
    static std::string Text(BSTR text) { return mvr::text::ToUtf8(mvr::BstrView(text)); }
    HRESULT Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        return S_OK;
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(ClientRoadTest, AnAdministratorSeesTheTrafficAndRunsACommand) {
    SetGroups(false, true);
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
    auto admin = test::ActivateOnGw<IAdmin>(mvr::classes::kAdmin.clsid);
    ASSERT_TRUE(admin);
    auto monitor = MonitorSink::Create();
    const mvr::Bstr user(u"Real Admin");
    const mvr::Bstr domain(u"REALDOM");
    const mvr::Bstr machine(service_test::ClientMachine());
    SHORT id = 0;
    ASSERT_EQ(admin->Register(user.Get(), domain.Get(), machine.Get(),
                              static_cast<IMonitor*>(monitor.Get()), &id),
              S_OK)
        << TakeError().description;
    EXPECT_EQ(id, '1');

    // This user is no member of the brokers' group.
    auto broker = test::ActivateOnGw<IBrokerKOV>(mvr::classes::kBrokerKOV.clsid);
    ASSERT_TRUE(broker);
    EXPECT_EQ(test::RegisterBroker(*broker, machine_, nullptr), KOV_E_NOT_IN_GROUP);

    const std::string reply = Reply('1');
    ASSERT_TRUE(exchange_.SendData(mvr::peers::SessionFrame(1, kFirm, reply)));
    EXPECT_TRUE(monitor->Saw("data 0 " + reply)) << AllLogged();

    const auto [hr, answer] = test::Command(*admin, u"GU0");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(answer.substr(0, 5 + machine_.size()), ": ;" + machine_ + ":1");

    ASSERT_EQ(admin->Unregister(), S_OK);
    admin = {};
    broker = {};
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_EQ(Count("Service stopped"), 1) << AllLogged();
}

} // namespace
} // namespace mvr4::server
