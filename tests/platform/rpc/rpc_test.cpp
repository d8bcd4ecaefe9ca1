// The remote-object layer between real processes: a test server and test clients over
// each endpoint, with the identity the server sees, callbacks, lost clients and a
// stopped server.
#include "tests/platform/rpc/child.h"
#include "tests/platform/rpc/probe.h"
#include "tests/platform/rpc/slow_relay.h"
#include "tests/platform/rpc/test_object.h"
#include "tests/platform/rpc/unix_socket.h"
#include "tests/platform/rpc/wire_caller.h"

#include "gateway/remote/remote.h"
#include "interfaces/admin.h"
#include "interfaces/report.h"
#include "platform/com/activation.h"
#include "platform/com/errorinfo.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/rpc/call.h"
#include "platform/rpc/remote.capnp.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/waker.h"
#include "platform/rpc/worker_pool.h"
#include "platform/text/convert.h"
#include "tests/support/event_log_text.h"
#include "tests/support/temp_dir.h"

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mvr::rpc::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBin = MVR_RPC_TEST_BIN;
constexpr char16_t kServerConfigKey[] = u"Software\\Test\\Rpc";

std::string UserName() {
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : std::to_string(getuid());
}

std::string PrimaryGroup() {
    const group* gr = getgrgid(getgid());
    return gr ? gr->gr_name : std::to_string(getgid());
}

// Runs a program to its end (openssl); true when it exits 0.
bool Run(const std::vector<std::string>& argv) {
    Child child(argv);
    child.ReadAll(30s);
    return child.Wait(30s) == 0;
}

void SetValues(std::u16string_view key,
               const std::vector<std::pair<std::u16string, std::string>>& texts,
               const std::vector<std::pair<std::u16string, DWORD>>& numbers) {
    HKEY raw = nullptr;
    const std::u16string name(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    registry::UniqueKey k(raw);
    for (const auto& [value, text] : texts)
        ASSERT_EQ(registry::SetStringValue(raw, value.c_str(), text::FromUtf8(text)),
                  ERROR_SUCCESS);
    for (const auto& [value, number] : numbers)
        ASSERT_EQ(registry::SetDWORDValue(raw, value.c_str(), number), ERROR_SUCCESS);
}

using mvr::test::EventLogText;
using mvr::test::EventLogTextHolding;

std::u16string ClientKey(std::u16string_view server) {
    return std::u16string(kClientServersKey) + u"\\" + std::u16string(server);
}

// A throw-away CA with a server certificate for "localhost" and client certificates.
struct Pki {
    explicit Pki(const fs::path& dir) : dir(dir) {}

    bool MakeCa(const std::string& name) {
        return Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                    "-keyout", Path(name + ".key"), "-out", Path(name + ".crt")});
    }
    bool MakeCert(const std::string& ca, const std::string& name, const std::string& cn,
                  const std::string& dns) {
        std::ofstream(Path(name + ".ext")) << "subjectAltName=DNS:" << dns << "\n";
        return Run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + cn, "-keyout",
                    Path(name + ".key"), "-out", Path(name + ".csr")}) &&
               Run({"/usr/bin/openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA",
                    Path(ca + ".crt"), "-CAkey", Path(ca + ".key"), "-CAcreateserial", "-days", "2",
                    "-extfile", Path(name + ".ext"), "-out", Path(name + ".crt")});
    }
    std::string Path(const std::string& file) const { return (dir / file).string(); }
    fs::path dir;
};

enum class Endpoint { unix_socket, tls, plain };

std::string Name(Endpoint e) {
    switch (e) {
    case Endpoint::unix_socket:
        return "Unix";
    case Endpoint::tls:
        return "Tls";
    case Endpoint::plain:
        return "Plain";
    }
    return "?";
}

class RpcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mvr4::server::remote::RegisterRemoteInterfaces(); }
    void SetUp() override {
        temp_.emplace("mvr-rpc", mvr::test::TempEnv::RegistryAndEventLog);
        dir_ = temp_->Path();
    }
    void TearDown() override {
        if (server_) {
            // The server ends cleanly when its input closes (sanitizers included).
            server_->CloseInput();
            EXPECT_EQ(server_->Wait(10s), 0);
        }
        server_.reset();
        temp_.reset();
    }

    void MakePki() {
        Pki pki(dir_);
        ASSERT_TRUE(pki.MakeCa("ca"));
        ASSERT_TRUE(pki.MakeCert("ca", "server", "localhost", "localhost"));
        ASSERT_TRUE(pki.MakeCert("ca", "client", UserName(), "client.test"));
        ASSERT_TRUE(pki.MakeCa("other"));
        ASSERT_TRUE(pki.MakeCert("other", "stranger", UserName(), "client.test"));
    }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the test server with every endpoint the test needs.
    // `settings` go beside the endpoints' own; `args` follow the registry key.
    // Generous bounds, kept apart so that a callback's time-out ends before the client's call
    // does, even on a loaded machine under the sanitizers.
    static constexpr DWORD kCallbackTimeoutMs = 20000;
    static constexpr DWORD kClientCallTimeoutMs = 40000;

    void StartServer(Endpoint endpoint, DWORD call_timeout_ms = kCallbackTimeoutMs,
                     const std::vector<std::pair<std::u16string, DWORD>>& settings = {},
                     const std::vector<std::string>& args = {}) {
        std::vector<std::pair<std::u16string, std::string>> texts{{u"SocketPath", File("rpc.sock")},
                                                                  {u"Domain", "TESTDOM"}};
        std::vector<std::pair<std::u16string, DWORD>> numbers{{u"CallTimeout", call_timeout_ms}};
        numbers.insert(numbers.end(), settings.begin(), settings.end());
        if (endpoint == Endpoint::tls) {
            MakePki();
            texts.insert(texts.end(), {{u"CertFile", File("server.crt")},
                                       {u"KeyFile", File("server.key")},
                                       {u"CAFile", File("ca.crt")},
                                       {u"TlsAddress", "127.0.0.1"}});
            numbers.push_back({u"TlsPort", 0});
        }
        if (endpoint == Endpoint::plain)
            numbers.push_back({u"PlainPort", 0});
        SetValues(kServerConfigKey, texts, numbers);
        std::vector<std::string> argv{kBin + "/rpc_test_server", text::ToUtf8(kServerConfigKey)};
        argv.insert(argv.end(), args.begin(), args.end());
        server_.reset(); // the server of an earlier case ends first: its socket is taken over
        server_ = std::make_unique<Child>(argv, server_environment_);
        const auto ready = server_->ReadLine(10s);
        ASSERT_TRUE(ready && ready->starts_with("ready ")) << (ready ? *ready : "no answer");
        std::sscanf(ready->c_str(), "ready %hu %hu", &tls_port_, &plain_port_);
    }

    // Names the server for clients: `server` reached over `endpoint`.
    void ConfigureClient(const std::u16string& server, Endpoint endpoint,
                         const std::string& cert = "client", const std::string& ca = "ca") {
        switch (endpoint) {
        case Endpoint::unix_socket:
            SetValues(ClientKey(server), {{u"SocketPath", File("rpc.sock")}},
                      {{u"CallTimeout", kClientCallTimeoutMs}});
            break;
        case Endpoint::tls:
            SetValues(ClientKey(server),
                      {{u"Host", "localhost"},
                       {u"CertFile", File(cert + ".crt")},
                       {u"KeyFile", File(cert + ".key")},
                       {u"CAFile", File(ca + ".crt")}},
                      {{u"TlsPort", tls_port_}, {u"CallTimeout", kClientCallTimeoutMs}});
            break;
        case Endpoint::plain:
            SetValues(ClientKey(server), {{u"Host", "127.0.0.1"}},
                      {{u"PlainPort", plain_port_}, {u"CallTimeout", kClientCallTimeoutMs}});
            break;
        }
    }

    // Runs the test client to its end; its output.
    // Starts a server on `endpoint` and asks it, from a client process, who the client
    // is: the fields of its "whoami" answer, none when there was no answer.
    std::vector<std::string> WhoAmI(Endpoint endpoint);

    std::string RunClient(const std::vector<std::string>& args, int* status = nullptr) {
        std::vector<std::string> argv{kBin + "/rpc_test_client"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child client(argv);
        std::string out = client.ReadAll(60s);
        const int rc = client.Wait(10s);
        if (status)
            *status = rc;
        return out;
    }

    // Under AddressSanitizer freed memory is held back for a while (its quarantine), which
    // a server's peak would count: tests of that peak keep the quarantine small.
    void KeepFreedMemoryShort() {
        const char* options = std::getenv("ASAN_OPTIONS");
        server_environment_.emplace_back("ASAN_OPTIONS", std::string(options ? options : "") +
                                                             ":quarantine_size_mb=4");
    }

    std::optional<mvr::test::TempDir> temp_;
    fs::path dir_;
    std::vector<std::pair<std::string, std::string>> server_environment_;
    std::unique_ptr<Child> server_;
    std::uint16_t tls_port_ = 0;
    std::uint16_t plain_port_ = 0;
};

// An admin object on the server, made by this process.
ComPtr<IAdmin> AdminOn(const std::u16string& server, HRESULT* result = nullptr) {
    COSERVERINFO info;
    info.pwszName = const_cast<LPWSTR>(server.c_str());
    MULTI_QI qi;
    qi.pIID = &IAdmin::iid;
    const HRESULT hr = CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    if (result)
        *result = hr;
    return ComPtr<IAdmin>::Adopt(static_cast<IAdmin*>(qi.pItf));
}

std::string Command(IAdmin& admin, std::u16string_view command) {
    Variant result;
    Bstr text(command);
    const HRESULT hr = admin.NewCommand(text.Get(), &result);
    if (FAILED(hr) || result.vt != VT_BSTR)
        return "error " + std::to_string(hr);
    return text::ToUtf8(BstrView(result.bstrVal));
}

// The server's answer to `command` once it equals `expected`, or its last answer after
// the bound.
std::string AwaitAnswer(IAdmin& admin, std::u16string_view command, const std::string& expected) {
    std::string answer;
    for (int i = 0; i < 250; ++i) {
        answer = Command(admin, command);
        if (answer == expected)
            break;
        std::this_thread::sleep_for(20ms); // the server's release follows the disconnect
    }
    return answer;
}

class RpcEndpointTest : public RpcTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(RpcEndpointTest, EveryArgumentTypeAndErrorInformationRoundTrip) {
    StartServer(GetParam());
    ConfigureClient(u"gw", GetParam());
    int status = 0;
    const std::string out = RunClient({"roundtrip", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("PASS"), std::string::npos) << out;
}

TEST_P(RpcEndpointTest, CallbacksFromManyServerThreadsCrossTheClientsOwnCalls) {
    StartServer(GetParam());
    ConfigureClient(u"gw", GetParam());
    int status = 0;
    const std::string out = RunClient({"callbacks", "gw", "25", "6"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("PASS"), std::string::npos) << out;
}

TEST_P(RpcEndpointTest, KillingTheClientReleasesItsReferences) {
    StartServer(GetParam());
    ConfigureClient(u"gw", GetParam());
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    const std::string baseline = Command(*admin, u"locks");

    Child client({kBin + "/rpc_test_client", "hold", "gw"});
    const auto held = client.ReadLine(20s);
    ASSERT_TRUE(held && held->starts_with("held ")) << (held ? *held : "no answer");
    EXPECT_EQ(std::stoi(held->substr(5)), std::stoi(baseline) + 1);
    client.Signal(SIGKILL);
    client.Wait(10s);

    EXPECT_EQ(AwaitAnswer(*admin, u"locks", baseline), baseline);
    // The callback the server kept now fails as disconnected.
    EXPECT_EQ(Command(*admin, u"callkept"), "80010108");
}

TEST_P(RpcEndpointTest, StoppingTheServerFailsCallsWithDisconnected) {
    StartServer(GetParam());
    ConfigureClient(u"gw", GetParam());
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    server_->CloseInput();
    ASSERT_EQ(server_->Wait(10s), 0);
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), RPC_E_DISCONNECTED);
    HRESULT hr = S_OK;
    EXPECT_FALSE(AdminOn(u"gw", &hr));
    EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE_HR);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, RpcEndpointTest,
                         ::testing::Values(Endpoint::unix_socket, Endpoint::tls, Endpoint::plain),
                         [](const auto& info) { return Name(info.param); });

// whoami answers "account|domain|level|groups|flags", flags telling whether the call
// comes from localhost (L), client.test (C) or elsewhere.test (E).
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

std::vector<std::string> RpcTest::WhoAmI(Endpoint endpoint) {
    StartServer(endpoint);
    ConfigureClient(u"gw", endpoint);
    int status = -1;
    const std::string out = RunClient({"whoami", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    const auto line = out.substr(0, out.find('\n'));
    EXPECT_TRUE(line.starts_with("whoami ")) << "[" << out << "]";
    return line.starts_with("whoami ") ? Fields(line.substr(7)) : std::vector<std::string>();
}

TEST_F(RpcTest, UnixSocketCallerIsThePeersUserWithItsGroups) {
    const auto f = WhoAmI(Endpoint::unix_socket);
    ASSERT_EQ(f.size(), 5u);
    const std::string machine = eventlog::MachineName();
    EXPECT_EQ(f[0], UserName());
    EXPECT_EQ(f[1], machine);
    EXPECT_EQ(f[2], "6");
    EXPECT_NE(f[3].find(PrimaryGroup() + "[" + machine + "]"), std::string::npos) << f[3];
    EXPECT_EQ(f[4], "L--");
}

TEST_F(RpcTest, TlsCallerIsTheCertificatesAccountInTheConfiguredDomain) {
    const auto f = WhoAmI(Endpoint::tls);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], UserName());
    EXPECT_EQ(f[1], "TESTDOM");
    EXPECT_EQ(f[2], "6");
    EXPECT_NE(f[3].find(PrimaryGroup() + "[TESTDOM]"), std::string::npos) << f[3];
    EXPECT_EQ(f[4], "-C-");
}

TEST_F(RpcTest, PlainTcpCallsComeAtLevelTwo) {
    const auto f = WhoAmI(Endpoint::plain);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[2], "2");
    EXPECT_EQ(f[4], "---");
}

TEST_F(RpcTest, TlsRefusesAClientCertificateFromAnotherCa) {
    StartServer(Endpoint::tls);
    ConfigureClient(u"gw", Endpoint::tls, "stranger");
    int status = -1;
    const std::string out = RunClient({"activate", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    // With the alert that says why, or, when the alert is lost to a write under way, as the
    // session that ended before any answer.
    EXPECT_TRUE(out.starts_with("activate 80070005 the server refused this client's certificate"))
        << out;
}

// A client that has no certificate to present is told that one is needed, not that its
// certificate was refused.
TEST_F(RpcTest, TlsTellsAClientWithoutACertificateThatItNeedsOne) {
    StartServer(Endpoint::tls);
    ConfigureClient(u"gw", Endpoint::tls);
    SetValues(ClientKey(u"gw"), {{u"CertFile", ""}, {u"KeyFile", ""}}, {});
    int status = -1;
    const std::string out = RunClient({"activate", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.starts_with("activate 80070005 the server requires a client certificate, "
                                "and none is configured"))
        << out;
}

TEST_F(RpcTest, TlsClientRefusesAServerItCannotVerify) {
    StartServer(Endpoint::tls);
    ConfigureClient(u"gw", Endpoint::tls, "stranger", "other");
    int status = -1;
    const std::string out = RunClient({"activate", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(out.starts_with("activate 80070005 the server's certificate was not accepted: "))
        << out;
}

TEST_F(RpcTest, TlsClientRefusesAServerCertificateIssuedForAnotherName) {
    StartServer(Endpoint::tls);
    ConfigureClient(u"gw", Endpoint::tls);
    // The right CA, the wrong name: the server's certificate names "localhost" only.
    SetValues(ClientKey(u"gw"), {{u"Host", "127.0.0.1"}}, {});
    int status = -1;
    const std::string out = RunClient({"activate", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.substr(0, 17), "activate 80070005") << out;
}

TEST_F(RpcTest, AClientThatStopsAnsweringIsDropped) {
    StartServer(Endpoint::unix_socket, 500);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    const std::string baseline = Command(*admin, u"locks");
    Child client({kBin + "/rpc_test_client", "hold", "gw"});
    const auto held = client.ReadLine(20s);
    ASSERT_TRUE(held && held->starts_with("held ")) << (held ? *held : "no answer");
    ASSERT_TRUE(client.Pause(10s));
    EXPECT_EQ(Command(*admin, u"callkept"), "8001011F"); // RPC_E_TIMEOUT
    EXPECT_EQ(AwaitAnswer(*admin, u"locks", baseline), baseline)
        << EventLogText(File("events.log"));
    client.Signal(SIGKILL);
}

// A client process that leaves main while a callback into it runs, or while a call of its
// own is under way, on threads it never joins, or while a callback the server has given up
// on runs on, ends cleanly and soon: no crash, no abort, no sanitizer report, no wait for a
// call's time-out; the server serves on.
TEST_F(RpcTest, AClientThatLeavesDuringACallbackOrItsOwnCallEndsCleanly) {
    // The server gives up on a callback after a second.
    StartServer(Endpoint::unix_socket, 1000);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    const struct {
        const char* what;
        const char* output;
    } cases[] = {
        {"callback", "leaving\nPASS\n"},
        {"call", "leaving\nPASS\n"},
        {"abandoned", "deep 0\nleaving\nPASS\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto begin = std::chrono::steady_clock::now();
        Child client({kBin + "/rpc_test_client", "leave", "gw", c.what});
        std::string out;
        while (auto line = client.ReadLine(30s)) {
            out += *line + "\n";
            if (*line == "leaving")
                client.CloseInput(); // a callback waiting on it goes on meanwhile
        }
        EXPECT_EQ(client.Wait(10s), 0) << out;
        // A callback whose call the leaving cut short may say so after.
        EXPECT_TRUE(out.starts_with(c.output)) << out;
        // The client's calls would time out after 40 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
        EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    }
}

TEST_F(RpcTest, UnknownServerIsUnavailable) {
    HRESULT hr = S_OK;
    EXPECT_FALSE(AdminOn(u"nowhere.invalid", &hr));
    EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE_HR);
}

} // namespace
} // namespace mvr::rpc::test

namespace mvr::rpc::test {
namespace {

// Class objects in this process's own server: reached only while resumed and
// registered.
TEST_F(RpcTest, ClassesAreReachedOnlyWhileResumedAndRegistered) {
    ServerConfig config;
    config.socket_path = File("own.sock");
    Server server(config);
    DWORD cookie = 0;
    ASSERT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
    EXPECT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), CO_E_OBJISREG);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {});
    {
        // A second server never takes a live server's socket.
        Server second(config);
        EXPECT_EQ(second.Start(), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    }

    HRESULT hr = S_OK;
    EXPECT_FALSE(AdminOn(u"own", &hr));
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    server.Resume();
    auto admin = AdminOn(u"own", &hr);
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(admin);
    EXPECT_EQ(server.ConnectionCount(), 1u);

    // An interface the object lacks, beside one it has.
    COSERVERINFO info;
    std::u16string name = u"own";
    info.pwszName = name.data();
    MULTI_QI qi[2];
    qi[0].pIID = &IAdmin::iid;
    qi[1].pIID = &IReport::iid;
    EXPECT_EQ(CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 2, qi),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
    ComPtr<IAdmin>::Adopt(static_cast<IAdmin*>(qi[0].pItf));

    EXPECT_EQ(server.RevokeClassObject(cookie), S_OK);
    EXPECT_FALSE(AdminOn(u"own", &hr));
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    // The object made earlier still answers.
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    admin.Reset();
    server.Stop();
    EXPECT_EQ(server.ConnectionCount(), 0u);
    EXPECT_FALSE(AdminOn(u"own", &hr));
    EXPECT_EQ(hr, RPC_S_SERVER_UNAVAILABLE_HR);

    // Started again, it serves again.
    ASSERT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    EXPECT_TRUE(AdminOn(u"own", &hr)) << std::hex << hr;
}

// An interface the layer has never heard of crosses once its owner registers it, its
// failures with their error information; one that is not registered, or that the object
// lacks, is not offered.
TEST_F(RpcTest, OnlyRegisteredInterfacesTheObjectHasAreOffered) {
    RegisterProbe();
    ServerConfig config;
    config.socket_path = File("own.sock");
    Server server(config);
    DWORD cookie = 0;
    ASSERT_EQ(server.RegisterClassObject(kProbeClsid, MakeProbeFactory(), &cookie), S_OK);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    server.Resume();
    SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {});

    const struct {
        const char* name;
        const IID* iid;
        HRESULT hr;
    } cases[] = {
        {"registered and implemented", &IProbe::iid, S_OK},
        {"implemented, never registered", &IUnregistered::iid, E_NOINTERFACE},
        {"registered, not implemented", &IAdmin::iid, E_NOINTERFACE},
    };
    std::u16string name = u"own";
    COSERVERINFO info;
    info.pwszName = name.data();
    MULTI_QI qi[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i)
        qi[i].pIID = cases[i].iid;
    EXPECT_EQ(
        CoCreateInstanceEx(kProbeClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, std::size(cases), qi),
        CO_S_NOTALLINTERFACES);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(qi[i].hr, cases[i].hr) << cases[i].name;
        EXPECT_EQ(qi[i].pItf != nullptr, SUCCEEDED(cases[i].hr)) << cases[i].name;
    }
    auto probe = ComPtr<IProbe>::Adopt(static_cast<IProbe*>(qi[0].pItf));
    ASSERT_TRUE(probe);
    LONG doubled = 0;
    EXPECT_EQ(probe->Twice(21, &doubled), S_OK);
    EXPECT_EQ(doubled, 42);
    EXPECT_EQ(probe->Twice(-1, &doubled), E_INVALIDARG);
    ComPtr<IErrorInfo> error;
    ASSERT_EQ(GetErrorInfo(0, error.Put()), S_OK);
    Bstr description;
    error->GetDescription(description.Put());
    EXPECT_EQ(description.View(), u"negative");
    probe.Reset();
    server.Stop();
}

// A server in this process on `socket`, and an admin object on it whose calls may take 200 ms.
void OwnServer(const std::string& socket, std::optional<Server>& server, ComPtr<IAdmin>& admin) {
    ServerConfig config;
    config.socket_path = socket;
    server.emplace(config);
    DWORD cookie = 0;
    ASSERT_EQ(server->RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
    ASSERT_EQ(server->Start(), S_OK) << server->StartError();
    server->Resume();
    SetValues(ClientKey(u"own"), {{u"SocketPath", socket}}, {{u"CallTimeout", 200}});
    admin = AdminOn(u"own");
    ASSERT_TRUE(admin);
}

TEST_F(RpcTest, ACallThatTakesTooLongTimesOut) {
    std::optional<Server> server;
    ComPtr<IAdmin> admin;
    ASSERT_NO_FATAL_FAILURE(OwnServer(File("own.sock"), server, admin));
    Variant result;
    Bstr slow(u"sleep 1000");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(admin->NewCommand(slow.Get(), &result), RPC_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    // The connection stays usable.
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
}

// On a thread that keeps late answers, a call that runs out of time is answered RPC_E_TIMEOUT
// as ever but not let go: its answer is had once the server gives it. One let go of costs the
// connection nothing; one whose connection ends first is answered by that end.
TEST_F(RpcTest, ACallThatRunsOutOfTimeIsAnsweredLateWhereItsAnswerIsKept) {
    std::optional<Server> server;
    ComPtr<IAdmin> admin;
    ASSERT_NO_FATAL_FAILURE(OwnServer(File("own.sock"), server, admin));
    const auto bound = [] { return std::chrono::steady_clock::now() + 60s; };
    Variant result;
    Bstr slow(u"sleep 1000");
    KeepLateAnswers keep;
    EXPECT_EQ(admin->NewCommand(slow.Get(), &result), RPC_E_TIMEOUT);
    auto late = keep.Take();
    ASSERT_TRUE(late);
    HRESULT hr = E_FAIL;
    ASSERT_TRUE(late->Await(bound(), hr));
    EXPECT_EQ(hr, S_OK);
    // A call answered in time leaves nothing to take.
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    EXPECT_FALSE(keep.Take());

    EXPECT_EQ(admin->NewCommand(slow.Get(), &result), RPC_E_TIMEOUT);
    late = keep.Take();
    ASSERT_TRUE(late);
    late.reset();
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);

    Bstr longer(u"sleep 2000");
    EXPECT_EQ(admin->NewCommand(longer.Get(), &result), RPC_E_TIMEOUT);
    late = keep.Take();
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->Await(std::chrono::steady_clock::now(), hr)) << "answered already";
    server->Stop();
    ASSERT_TRUE(late->Await(bound(), hr));
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
}

} // namespace
} // namespace mvr::rpc::test

namespace mvr::rpc::test {
namespace {

// What a hostile or broken caller sends costs it its connection, never the server.
class RpcHostileTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        config_.socket_path = File("own.sock");
        config_.call_timeout_ms = 300;
        ASSERT_NO_FATAL_FAILURE(StartServer());
        SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {});
    }
    void TearDown() override {
        server_.reset();
        RpcTest::TearDown();
    }

    // A raw connection to the server's socket.
    int Connect() const { return ConnectUnix(config_.socket_path); }
    // Serves the test class on config_; the server running before, if any, is ended first.
    void StartServer() {
        server_.reset();
        server_ = std::make_unique<Server>(config_);
        DWORD cookie = 0;
        ASSERT_EQ(server_->RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
        ASSERT_EQ(server_->Start(), S_OK) << server_->StartError();
        server_->Resume();
    }

    ServerConfig config_;
    std::unique_ptr<Server> server_;
};

// True when the server closes `fd` within the bound (EOF or reset).
bool ClosedByServer(int fd, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return true;
    }
}

// Messages no client writes end their connection, and only theirs; each drop is logged
// with the caller and the reason.
TEST_F(RpcHostileTest, MalformedOrOversizedMessagesDropOnlyTheirConnection) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> words; // the stream's first words (little-endian host)
        std::size_t zeros;                // then as many zero bytes
        const char* reason;
    };
    const Case cases[] = {
        {"four billion segments", {0xFFFFFFFFu, 0u}, 0, "a message of 4294967296 segments"},
        // Refused before the server waits for (or allocates) any of it.
        {"one segment far too large", {0u, (300u << 20) / 8}, 0, "far larger than a call"},
        {"segments adding up far past the limit",
         {3u, (128u << 20) / 8, (128u << 20) / 8, 1u, 1u, 0u},
         0,
         "far larger than a call"},
        // Too large to read, and skipped; but it is no call to answer.
        {"too large and no call", {0u, (9u << 20) / 8}, 9u << 20, "that is no call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.words.data(), c.words.size() * 4),
                  static_cast<ssize_t>(c.words.size() * 4));
        // The server may end it as soon as it has seen enough.
        const std::vector<char> zeros(c.zeros, 0);
        for (std::size_t sent = 0; sent < zeros.size();) {
            const ssize_t n = send(fd, zeros.data() + sent, zeros.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(ClosedByServer(fd, 5s));
        close(fd);
    }
    HRESULT hr = S_OK;
    auto admin = AdminOn(u"own", &hr);
    ASSERT_TRUE(admin) << std::hex << hr;
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    // The first drop is logged with who and why; the others, within the same ten seconds,
    // are counted in the next entry of their kind.
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("dropped a client (uid " + std::to_string(getuid()) +
                       "): it broke the protocol: " + cases[0].reason),
              std::string::npos)
        << log;
}

// A client that sends and never reads its answers is dropped once an answer has waited
// longer than the call time-out, rather than having its answers pile up in the server.
TEST_F(RpcHostileTest, AClientThatStopsReadingIsDropped) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // Requests for the bootstrap object, each finished at once: every one has an answer.
    kj::Vector<capnp::word> batch;
    for (std::uint32_t id = 0; id < 512; ++id) {
        for (bool finish : {false, true}) {
            capnp::MallocMessageBuilder message;
            auto root = message.initRoot<capnp::rpc::Message>();
            if (finish)
                root.initFinish().setQuestionId(id);
            else
                root.initBootstrap().setQuestionId(id);
            batch.addAll(capnp::messageToFlatArray(message));
        }
    }
    const auto* bytes = reinterpret_cast<const char*>(batch.begin());
    const std::size_t size = batch.size() * sizeof(capnp::word);
    // The same ids again and again: each round's questions are finished before reuse.
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::size_t sent_total = 0;
    while (!dropped && std::chrono::steady_clock::now() < end && sent_total < (256u << 20)) {
        std::size_t sent = 0;
        while (sent < size) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (std::chrono::steady_clock::now() >= end)
                    break;
                continue;
            }
            const ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                dropped = true;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        sent_total += sent;
    }
    EXPECT_TRUE(dropped) << sent_total << " bytes sent, connection still open";
    close(fd);
    HRESULT hr = S_OK;
    EXPECT_TRUE(AdminOn(u"own", &hr)) << std::hex << hr;
}

TEST_F(RpcHostileTest, AnActivationAsksForABoundedNumberOfInterfaces) {
    std::u16string name = u"own";
    COSERVERINFO info;
    info.pwszName = name.data();
    std::vector<MULTI_QI> qi(65);
    for (auto& q : qi)
        q.pIID = &IAdmin::iid;
    EXPECT_EQ(CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 65, qi.data()),
              E_INVALIDARG);
    for (const auto& q : qi)
        EXPECT_EQ(q.pItf, nullptr);
    qi.resize(64);
    ASSERT_EQ(CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 64, qi.data()),
              S_OK);
    for (auto& q : qi)
        ComPtr<IAdmin>::Adopt(static_cast<IAdmin*>(q.pItf));
}

// A worker whose call destroys its own pool (a call that stops its server) ends cleanly
// after its call returns.
TEST(WorkerPoolTest, AWorkerMayDestroyItsOwnPool) {
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
    };
    static Ended ended; // outlives the detached worker
    struct OnThreadEnd {
        ~OnThreadEnd() {
            std::lock_guard lock(ended.mutex);
            ended.ended = true;
            ended.cv.notify_all();
        }
    };
    auto pool = std::make_shared<detail::WorkerPool>(
        detail::WorkerPool::Limits{.threads = 1, .max_threads = 1, .queue_limit = 4});
    std::atomic<bool> ran{false};
    std::promise<void> submitted;
    ASSERT_TRUE(pool->Submit([&pool, &ran, go = submitted.get_future().share()] {
        thread_local OnThreadEnd marker;
        (void)&marker;
        if (go.wait_for(10s) != std::future_status::ready)
            return;
        pool.reset(); // the last owner: Stop from inside a worker
        ran = true;
    }));
    submitted.set_value();
    std::unique_lock lock(ended.mutex);
    EXPECT_TRUE(ended.cv.wait_for(lock, 10s, [] { return ended.ended; }));
    EXPECT_TRUE(ran);
}

// Jobs that wait until the gate opens (at most ten seconds), counting how many run at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int ran = 0;
    int running = 0;
    int most = 0;

    std::function<void()> Job() {
        return [this] {
            std::unique_lock lock(mutex);
            ++ran;
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait_for(lock, 10s, [this] { return open; });
            --running;
            cv.notify_all();
        };
    }
    // True once `done` holds (within ten seconds).
    template <class Done> bool Await(Done done) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return done(*this); });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The pool grows only while every thread is busy and a call waits, and no further than
// its ceiling: beyond, calls wait for a thread to come free. (Which thread runs a call is
// its own business.)
TEST(WorkerPoolTest, ThePoolGrowsOnlyWhileEveryThreadIsBusyAndUpToItsCeiling) {
    detail::WorkerPool pool(
        detail::WorkerPool::Limits{.threads = 2, .max_threads = 3, .queue_limit = 16});
    Gate gate;
    // Each waits for the gate: the second finds the other kept thread (new or idle).
    for (int running = 1; running <= 2; ++running) {
        ASSERT_TRUE(pool.Submit(gate.Job()));
        EXPECT_TRUE(gate.Await([running](Gate& g) { return g.running == running; }));
    }
    EXPECT_EQ(pool.Threads(), 2u);
    // Both busy: a third thread, the ceiling.
    ASSERT_TRUE(pool.Submit(gate.Job()));
    EXPECT_TRUE(gate.Await([](Gate& g) { return g.running == 3; }));
    EXPECT_EQ(pool.Threads(), 3u);
    // At the ceiling: the call waits until a thread is free.
    ASSERT_TRUE(pool.Submit(gate.Job()));
    EXPECT_EQ(pool.Threads(), 3u);
    gate.Open();
    EXPECT_TRUE(gate.Await([](Gate& g) { return g.ran == 4 && g.running == 0; }));
    EXPECT_EQ(gate.most, 3);
}

// The threads of this process.
rlim_t ThreadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:"))
            return std::stoul(line.substr(8));
    return 1;
}

// In a process of a user of its own, whose thread limit the pool meets: what went wrong,
// or "ok".
std::string PoolUnderAThreadLimit() {
    const uid_t user = 3'000'000'000u + static_cast<uid_t>(getpid());
    if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
        setresuid(user, user, user) != 0)
        return std::string("cannot become a user of its own: ") + std::strerror(errno);
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t own = ThreadsOfThisProcess();
    const auto allow = [&](rlim_t threads) {
        rlimit lower = limit;
        lower.rlim_cur = std::min(limit.rlim_max, own + threads);
        return setrlimit(RLIMIT_NPROC, &lower) == 0;
    };
    std::string failures;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok)
            failures += what + "; ";
    };
    std::atomic<bool> refused_ran{false};
    if (!allow(0))
        return std::string("cannot set the thread limit: ") + std::strerror(errno);
    {
        detail::WorkerPool pool(
            detail::WorkerPool::Limits{.threads = 2, .max_threads = 4, .queue_limit = 64});
        check(pool.Threads() == 0, "threads counted that never started");
        check(!pool.Submit([&] { refused_ran = true; }), "a job taken with no thread to run it");

        // Two threads to be had: every job is taken, and runs on them.
        allow(2);
        Gate first;
        for (int i = 0; i < 6; ++i)
            check(pool.Submit(first.Job()), "a job refused while the pool has threads");
        check(first.Await([](Gate& g) { return g.running == 2; }), "the two threads run jobs");
        check(pool.Threads() == 2, "threads counted: " + std::to_string(pool.Threads()));
        // A call from a callback cannot wait behind the calls that wait on it.
        auto nested = pool.NewNestedLane();
        pool.Grant(nested, true);
        check(!pool.Submit([&] { refused_ran = true; }, nested),
              "a nested call taken with no thread for it");
        pool.Grant(nested, false);
        first.Open();
        check(first.Await([](Gate& g) { return g.ran == 6 && g.running == 0; }),
              "taken jobs ran: " + std::to_string(first.ran));

        // The limit gone, the pool grows again to its ceiling.
        allow(limit.rlim_max);
        Gate second;
        for (int i = 0; i < 4; ++i)
            check(pool.Submit(second.Job()), "a job refused once the limit went");
        check(second.Await([](Gate& g) { return g.running == 4; }),
              "four at once after the limit went: " + std::to_string(second.most));
        second.Open();
        check(second.Await([](Gate& g) { return g.ran == 4 && g.running == 0; }),
              "the jobs after the limit ran");
    }
    check(!refused_ran, "a refused job ran");
    return failures.empty() ? "ok" : failures;
}

// A pool whose threads cannot all be started: a job it cannot run is refused and never
// runs, one it takes runs; it counts only threads that run, serves with those it has, and
// grows again once it may.
TEST(WorkerPoolTest, UnderAThreadLimitEveryJobIsRefusedUnrunOrRunsAndThePoolServesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a process a user, and a thread limit, of its own";
    // In a child process, which ends without tearing anything down.
    EXPECT_EXIT(
        {
            const std::string failures = PoolUnderAThreadLimit();
            std::fprintf(stderr, "%s\n", failures.c_str());
            std::_Exit(failures == "ok" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ok");
}

// A thread's wake-up: told before it waits, it does not sleep; told while it sleeps, it
// wakes at once; never told, it wakes at its deadline.
TEST(WakerTest, WakesOnceToldOrAtItsDeadline) {
    using Clock = std::chrono::steady_clock;
    {
        detail::Waker waker;
        waker.Wake();
        const auto t0 = Clock::now();
        EXPECT_TRUE(waker.WaitUntil(t0 + 10s));
        EXPECT_LT(Clock::now() - t0, 5s);
    }
    {
        detail::Waker waker;
        const auto t0 = Clock::now();
        EXPECT_FALSE(waker.WaitUntil(t0 + 50ms));
        EXPECT_GE(Clock::now() - t0, 50ms);
    }
    {
        detail::Waker waker;
        std::thread teller([&] {
            std::this_thread::sleep_for(50ms);
            waker.Wake();
        });
        const auto t0 = Clock::now();
        EXPECT_TRUE(waker.WaitUntil(t0 + 10s));
        EXPECT_LT(Clock::now() - t0, 5s);
        teller.join();
    }
    {
        detail::Waker waker; // armed again after a wake-up, it waits anew
        waker.Wake();
        EXPECT_TRUE(waker.WaitUntil(Clock::now() + 10s));
        waker.Arm();
        EXPECT_FALSE(waker.WaitUntil(Clock::now() + 20ms));
    }
}

} // namespace
} // namespace mvr::rpc::test

namespace mvr::rpc::test {
namespace {

// True when the server has closed `fd` within the bound (EOF or reset).
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        if (read(fd, buf, sizeof buf) <= 0)
            return true;
    }
}

TEST_F(RpcTest, TheServerSurvivesDescriptorExhaustionAndAcceptsAgain) {
    StartServer(Endpoint::unix_socket, kCallbackTimeoutMs, {}, {"nofile=40"});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    std::vector<int> fds;
    for (int i = 0; i < 80; ++i)
        if (const int fd = ConnectUnix(File("rpc.sock")); fd >= 0)
            fds.push_back(fd);
    EXPECT_GT(fds.size(), 40u);
    // The failure is written when it happens, with no descriptor left to open the log; the
    // connections stay open until the server, however slow, has met it.
    const std::string log =
        EventLogTextHolding(File("events.log"), "accepting a connection failed", 60s);
    EXPECT_NE(log.find("accepting a connection failed"), std::string::npos) << log;
    for (int fd : fds)
        close(fd);
    HRESULT hr = S_OK;
    auto admin = AdminOn(u"gw", &hr);
    ASSERT_TRUE(admin) << std::hex << hr;
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
}

// Calls that call back into their client, whose handler calls the server again: more
// at once than either side keeps threads for, and more than one connection may run at
// once (a quarter of MaxWorkers): the calls the callbacks make never wait behind the calls
// that wait on those callbacks.
TEST_F(RpcTest, NestedCallsAndCallbacksBeyondTheWorkerCountComplete) {
    const struct {
        DWORD max_workers;
        int callers;
    } cases[] = {{128, 24}, {16, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_workers);
        StartServer(Endpoint::unix_socket, kCallbackTimeoutMs,
                    {{u"Workers", 2}, {u"MaxWorkers", c.max_workers}});
        ConfigureClient(u"gw", Endpoint::unix_socket);
        SetValues(ClientKey(u"gw"), {}, {{u"Workers", 1}});
        int status = 0;
        const std::string out = RunClient({"nested", "gw", std::to_string(c.callers)}, &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("PASS"), std::string::npos) << out;
        server_->CloseInput();
        EXPECT_EQ(server_->Wait(10s), 0);
        server_.reset();
    }
}

// A client keeping many slow calls going, or many calls whose callbacks into it never
// return, holds at most its share of the server's threads: another client's call still
// starts at once. The bound is far above the few milliseconds such a call takes, and
// far below what the other client makes a queue wait (seconds).
TEST_F(RpcTest, ABusyOrStalledClientDoesNotHoldUpAnotherClientsCalls) {
    constexpr auto kBound = 2s;
    for (const char* scenario : {"flood", "stall"}) {
        SCOPED_TRACE(scenario);
        StartServer(Endpoint::unix_socket, kCallbackTimeoutMs,
                    {{u"Workers", 4}, {u"MaxWorkers", 16}});
        ConfigureClient(u"gw", Endpoint::unix_socket);
        auto admin = AdminOn(u"gw");
        ASSERT_TRUE(admin);
        Child other({kBin + "/rpc_test_client", scenario, "gw", "32"});
        const auto started = other.ReadLine(20s);
        ASSERT_EQ(started, "started");
        std::this_thread::sleep_for(500ms); // its calls fill the threads it may have
        auto slowest = 0ms;
        for (int i = 0; i < 5; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - begin));
        }
        EXPECT_LT(slowest, kBound) << slowest.count() << " ms";
        other.CloseInput();
        EXPECT_EQ(other.Wait(30s), 0);
        admin.Reset();
        server_->CloseInput();
        EXPECT_EQ(server_->Wait(10s), 0);
        server_.reset();
    }
}

// A client's chain of nested callbacks (each callback into it calls the server, which calls
// back again) holds server threads; another client's activation and calls still start at
// once, since ordinary calls have MaxWorkers threads of their own whatever the nested calls
// hold. Nested calls take at most MaxWorkers threads: a deeper chain is refused at that
// depth, never left waiting.
TEST_F(RpcTest, AChainOfNestedCallbacksDoesNotHoldUpAnotherClientsCalls) {
    constexpr auto kBound = 2s;
    constexpr int kMaxWorkers = 16;
    for (const int depth : {kMaxWorkers - 1, 40}) {
        SCOPED_TRACE(depth);
        StartServer(Endpoint::unix_socket, kCallbackTimeoutMs,
                    {{u"Workers", 2}, {u"MaxWorkers", kMaxWorkers}});
        ConfigureClient(u"gw", Endpoint::unix_socket);
        Child chain({kBin + "/rpc_test_client", "chain", "gw", std::to_string(depth)});
        const auto deep = chain.ReadLine(60s);
        EXPECT_EQ(deep, "deep " + std::to_string(std::max(0, depth - kMaxWorkers)));
        const auto begin = std::chrono::steady_clock::now();
        HRESULT hr = S_OK;
        auto admin = AdminOn(u"gw", &hr);
        EXPECT_TRUE(admin) << std::hex << hr;
        if (admin) {
            EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        EXPECT_LT(took, kBound) << took.count() << " ms";
        chain.CloseInput();
        const std::string out = chain.ReadAll(60s);
        EXPECT_EQ(chain.Wait(10s), 0) << out;
        EXPECT_NE(out.find("PASS"), std::string::npos) << out;
        admin.Reset();
        server_->CloseInput();
        EXPECT_EQ(server_->Wait(10s), 0);
        server_.reset();
    }
}

// Calls to the bootstrap object's activation, each refused at once (no class id), none
// ever finished: every answer stays with the server until the client lets it go.
kj::Array<capnp::word> UnfinishedCalls(std::uint32_t first, std::uint32_t count) {
    kj::Vector<capnp::word> out;
    for (std::uint32_t id = first; id < first + count; ++id) {
        capnp::MallocMessageBuilder message;
        auto root = message.initRoot<capnp::rpc::Message>();
        if (id == 0) {
            root.initBootstrap().setQuestionId(0);
        } else {
            auto call = root.initCall();
            call.setQuestionId(id);
            call.initTarget().initPromisedAnswer().setQuestionId(0);
            call.setInterfaceId(capnp::typeId<wire::Activator>());
            call.setMethodId(0);
            call.initParams()
                .initContent()
                .initAs<wire::Activator::CreateInstanceParams>()
                .initClsid(3);
        }
        out.addAll(capnp::messageToFlatArray(message));
    }
    return out.releaseAsArray();
}

// The cases that hold the server's peak resident memory to its bounds (and LargeAnswerTest's).
// The sanitizers' allocators keep what is freed, so these also run in a build on the
// system's allocator (preset "memory"), where the peak shows what the server gives back.
class MemoryBoundTest : public RpcTest {};

TEST_F(MemoryBoundTest, AFloodOfUnfinishedCallsStaysWithinTheConnectionsMemoryBound) {
    constexpr DWORD kBound = 2u << 20;
    StartServer(Endpoint::unix_socket, 2000, {{u"ConnectionMemory", kBound}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    ASSERT_TRUE(AdminOn(u"gw"));
    const std::size_t before = PeakResident(server_->Pid());
    const int fd = ConnectUnix(File("rpc.sock"));
    ASSERT_GE(fd, 0);
    bool dropped = false;
    std::uint32_t sent_calls = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    char sink[65536];
    while (!dropped && sent_calls < 200000 && std::chrono::steady_clock::now() < end) {
        const auto batch = UnfinishedCalls(sent_calls, 1000);
        const auto* bytes = reinterpret_cast<const char*>(batch.begin());
        const std::size_t size = batch.size() * sizeof(capnp::word);
        std::size_t sent = 0;
        while (!dropped && sent < size && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLOUT | POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & POLLIN) // answers are read, so they never back up
                if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
                    dropped = true;
            if (!(p.revents & POLLOUT))
                continue;
            const ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                dropped = true;
            else
                sent += static_cast<std::size_t>(n);
        }
        sent_calls += 1000;
    }
    if (!dropped)
        dropped = ClosedWithin(fd, 10s);
    close(fd);
    EXPECT_TRUE(dropped) << sent_calls << " calls sent";
    const std::size_t growth = PeakResident(server_->Pid()) - before;
    // The bound, with room for what allocators and sanitizers (shadow memory, several
    // times what the program holds) keep.
    EXPECT_LT(growth, std::size_t{64} << 20) << sent_calls << " calls sent";
    HRESULT hr = S_OK;
    EXPECT_TRUE(AdminOn(u"gw", &hr)) << std::hex << hr;
}

// Connections that bring no first message are closed at the deadline; past the
// per-caller cap, new ones are closed at once; a client that talked first may idle.
TEST_F(RpcTest, SilentConnectionsCloseAtTheDeadlineAndTheCallerCapHolds) {
    StartServer(Endpoint::unix_socket, kCallbackTimeoutMs,
                {{u"FirstMessageTimeout", 4000}, {u"MaxConnectionsPerCaller", 4}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    auto admin = AdminOn(u"gw"); // one of the four
    ASSERT_TRUE(admin);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(ConnectUnix(File("rpc.sock")));
    const int over1 = ConnectUnix(File("rpc.sock"));
    const int over2 = ConnectUnix(File("rpc.sock"));
    EXPECT_TRUE(ClosedWithin(over1, 2s));
    EXPECT_TRUE(ClosedWithin(over2, 2s));
    for (int fd : silent) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(ClosedWithin(fd, 15s));
        close(fd);
    }
    close(over1);
    close(over2);
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK); // idle past the deadline, still served
    // Both kinds of refusal are in the event log.
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("refused a connection of uid"), std::string::npos) << log;
    EXPECT_NE(log.find("sent no first message in time"), std::string::npos) << log;
}

// An activation on the bootstrap object (question 0) that the server refuses at once (a
// class id of three bytes); `shape` fills the rest of the call.
template <class Shape> void WriteActivation(int fd, std::uint32_t question, Shape shape) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    call.initTarget().initPromisedAnswer().setQuestionId(0);
    call.setInterfaceId(capnp::typeId<wire::Activator>());
    call.setMethodId(0);
    call.initParams().initContent().initAs<wire::Activator::CreateInstanceParams>().initClsid(3);
    shape(call);
    capnp::writeMessageToFd(fd, message);
}

void WriteBootstrap(int fd) {
    capnp::MallocMessageBuilder bootstrap;
    bootstrap.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    capnp::writeMessageToFd(fd, bootstrap);
}

// A connected TCP socket to the loopback port, or -1.
int ConnectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Drops of one kind from one caller held back are counted on that kind's and caller's own
// lines only: the first drop of another kind or caller says nothing of them, and their
// count is written once their ten seconds are over, though no drop of their kind follows.
TEST_F(RpcTest, DropsHeldBackAreCountedOnTheirOwnKindAndCallersLineAndWrittenAtLast) {
    constexpr int kSilent = 20;
    StartServer(Endpoint::plain, 1500, {{u"FirstMessageTimeout", 1000}});
    // Connections over plain TCP (the caller "address 127.0.0.1") that never send.
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i)
        silent.push_back(ConnectLoopback(plain_port_));
    for (const int fd : silent) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(ClosedWithin(fd, 15s));
        close(fd);
    }
    // A connection on the Unix socket (the caller "uid ...") that stops in the middle of a
    // message.
    const int half = ConnectUnix(File("rpc.sock"));
    ASSERT_GE(half, 0);
    WriteBootstrap(half);
    const std::uint32_t frame[2] = {0, 1024}; // one segment of 8 KiB, of which 8 bytes come
    const std::uint64_t word = 0;
    ASSERT_EQ(write(half, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    ASSERT_EQ(write(half, &word, sizeof word), static_cast<ssize_t>(sizeof word));
    EXPECT_TRUE(ClosedWithin(half, 15s));
    close(half);
    const std::string cut = "dropped a client (uid " + std::to_string(getuid()) +
                            "): it stopped sending in the middle of a message";
    const std::string silent_last = "dropped a client (address 127.0.0.1): it sent no first "
                                    "message in time (the last of " +
                                    std::to_string(kSilent - 1) + " like this held back)";
    std::string log;
    for (int i = 0; i < 300 && log.find(silent_last) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms); // the count is written after ten seconds
        log = EventLogText(File("events.log"));
    }
    EXPECT_NE(log.find(cut + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("dropped a client (address 127.0.0.1): it sent no first message in "
                       "time\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(silent_last + "\n"), std::string::npos) << log;
}

// Start tells why an endpoint cannot open, and logs it.
TEST_F(RpcTest, StartNamesTheReasonAnEndpointCannotOpen) {
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    struct Case {
        const char* what;
        std::string socket_path;
        std::optional<std::uint16_t> plain_port;
        HRESULT hr;
        const char* reason;
    };
    const Case cases[] = {
        {"port in use", File("a.sock"), ntohs(addr.sin_port), HRESULT_FROM_WIN32(10048),
         "address already in use"},
        {"socket path too long", File(std::string(120, 'x')), std::nullopt, HRESULT_FROM_WIN32(206),
         "path too long"},
        {"no such directory", File("none/a.sock"), std::nullopt,
         HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "directory does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig config;
        config.socket_path = c.socket_path;
        config.plain_port = c.plain_port;
        Server server(config);
        EXPECT_EQ(server.Start(), c.hr);
        EXPECT_NE(server.StartError().find(c.reason), std::string::npos) << server.StartError();
    }
    close(taken);
    // Each failure is in the event log.
    std::string log;
    for (const auto& e : eventlog::ReadEntries(File("events.log")))
        if (e.source == "MVR_Rpc" && e.type == "ERROR")
            log += e.text + "\n";
    for (const auto& c : cases)
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << "\n" << log;
}

} // namespace
} // namespace mvr::rpc::test

namespace mvr::rpc::test {
namespace {

// The error description of the failure just returned on this thread, "" without one.
std::string ErrorText() {
    ComPtr<IErrorInfo> info;
    Bstr description;
    if (GetErrorInfo(0, info.Put()) == S_OK && info)
        info->GetDescription(description.Put());
    return text::ToUtf8(description.View());
}

template <class T> ComPtr<T> ActivateOn(const std::u16string& server, HRESULT* result = nullptr) {
    COSERVERINFO info;
    info.pwszName = const_cast<LPWSTR>(server.c_str());
    MULTI_QI qi;
    qi.pIID = &T::iid;
    const HRESULT hr = CoCreateInstanceEx(kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    if (result)
        *result = hr;
    return ComPtr<T>::Adopt(static_cast<T*>(qi.pItf));
}

// A client of the in-process server that speaks Cap'n Proto itself, on this thread.
class RawClient {
    using Answer = capnp::Response<wire::Activator::CreateInstanceResults>;

public:
    explicit RawClient(const std::string& socket_path)
        : io_(kj::setupAsyncIo()), stream_(io_.provider->getNetwork()
                                               .parseAddress(kj::str("unix:", socket_path.c_str()))
                                               .wait(io_.waitScope)
                                               ->connect()
                                               .wait(io_.waitScope)),
          client_(*stream_), activator_(client_.bootstrap().castAs<wire::Activator>()) {}

    // An activation of `clsid` for IAdmin: its status, and the object when it came.
    HRESULT Activate(const CLSID& clsid, std::optional<capnp::Capability::Client>& object,
                     std::string& text) {
        auto req = activator_.createInstanceRequest();
        req.setClsid(detail::GuidBytes(clsid));
        req.initIids(1).set(0, detail::GuidBytes(IAdmin::iid));
        auto answer = req.send().wait(io_.waitScope);
        detail::ErrorRecord error;
        const HRESULT hr = detail::ReadStatus(answer.getStatus(), error);
        text = text::ToUtf8(error.description.View());
        if (SUCCEEDED(hr))
            object.emplace(answer.getResults()[0].getObject());
        return hr;
    }
    // Activations the server refuses at once (a class id of three bytes), whose answers
    // stay with the server until let go of; the statuses and texts of the last of them.
    HRESULT HoldAnswers(std::size_t count, std::string& text) {
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < count; ++i) {
            auto req = activator_.createInstanceRequest();
            req.initClsid(3);
            // A connection read no further never answers: bounded, as a caller would be.
            auto answer =
                req.send()
                    .then([](Answer&& a) { return kj::Maybe<Answer>(kj::mv(a)); })
                    .exclusiveJoin(io_.provider->getTimer().afterDelay(10 * kj::SECONDS).then([] {
                        return kj::Maybe<Answer>();
                    }))
                    .wait(io_.waitScope);
            KJ_IF_MAYBE (a, answer) {
                detail::ErrorRecord error;
                hr = detail::ReadStatus(a->getStatus(), error);
                text = text::ToUtf8(error.description.View());
            } else {
                text = "no answer";
                return RPC_E_TIMEOUT;
            }
            held_.add(kj::mv(answer));
        }
        return hr;
    }
    // Lets go of the held answers.
    void LetGo() {
        held_.clear();
        Settle();
    }
    // Lets the loop send what was queued (a release, say).
    void Settle() {
        kj::evalLater([] {}).wait(io_.waitScope);
    }

private:
    kj::AsyncIoContext io_;
    kj::Own<kj::AsyncIoStream> stream_;
    capnp::TwoPartyClient client_;
    wire::Activator::Client activator_;
    kj::Vector<kj::Maybe<Answer>> held_;
};

// A connection holds one live object of each class: a flood of activations over one
// connection is refused with a text; once the object goes, its class may come again.
// A client that wants two objects of a class is given a connection for each.
TEST_F(RpcHostileTest, AConnectionHoldsOneObjectOfEachClass) {
    RawClient raw(config_.socket_path);
    std::optional<capnp::Capability::Client> first, second, third;
    std::string text;
    ASSERT_EQ(raw.Activate(kTestClsid, first, text), S_OK) << text;
    EXPECT_EQ(raw.Activate(kTestClsid, second, text), CONNECT_E_ADVISELIMIT);
    EXPECT_NE(text.find("a connection may hold one of each class"), std::string::npos) << text;
    EXPECT_FALSE(second);
    first.reset();
    raw.Settle();
    EXPECT_EQ(raw.Activate(kTestClsid, third, text), S_OK) << text;

    const std::size_t before = server_->ConnectionCount();
    HRESULT hr = S_OK;
    auto one = ActivateOn<IAdmin>(u"own", &hr);
    ASSERT_TRUE(one) << std::hex << hr;
    auto two = ActivateOn<IAdmin>(u"own", &hr);
    ASSERT_TRUE(two) << std::hex << hr;
    EXPECT_EQ(server_->ConnectionCount(), before + 2);
    EXPECT_EQ(one->SetMonitorLevel(0, 2), S_OK);
    EXPECT_EQ(two->SetMonitorLevel(0, 2), S_OK);
    // With one of them gone, the next object of the class takes its connection.
    one.Reset();
    auto three = ActivateOn<IAdmin>(u"own", &hr);
    ASSERT_TRUE(three) << std::hex << hr;
    EXPECT_EQ(three->SetMonitorLevel(0, 2), S_OK);
}

// A call larger than a call may be is refused unread, with a text that says so, and the
// connection goes on; the refusal is logged with the caller.
TEST_F(RpcHostileTest, ACallTooLargeIsRefusedWithItsReasonAndTheConnectionGoesOn) {
    HRESULT hr = S_OK;
    auto broker = ActivateOn<IBrokerKOV>(u"own", &hr);
    ASSERT_TRUE(broker) << std::hex << hr;
    const std::size_t connections = server_->ConnectionCount();
    Bstr order(std::u16string(std::size_t{9} << 19, u'x')); // 9 MiB as UTF-16
    ULONG id = 0, ref = 0;
    ULONGLONG sent = 0;
    EXPECT_EQ(broker->NewMessage(0, order.Get(), 0, &id, &ref, &sent), RPC_E_CALL_REJECTED);
    const std::string text = ErrorText();
    EXPECT_NE(text.find("bytes are more than the 8 MiB a call may carry"), std::string::npos)
        << text;
    EXPECT_EQ(broker->IsConnectionOK(0), S_OK) << EventLogText(File("events.log"));
    Bstr small(u"8=FIX.4.4");
    EXPECT_EQ(broker->NewMessage(0, small.Get(), 0, &id, &ref, &sent), S_OK);
    EXPECT_EQ(server_->ConnectionCount(), connections);
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("refused a call of uid " + std::to_string(getuid()) + " unread"),
              std::string::npos)
        << log;
}

// The status text of the answer to `question` read off a raw connection; "" when none came
// within the socket's receive bound.
std::string AnswerText(int fd, std::uint32_t question) {
    std::string text;
    // A message cut short or none in time ends the reading.
    (void)kj::runCatchingExceptions([&] {
        for (;;) {
            capnp::ReaderOptions options;
            options.traversalLimitInWords = std::uint64_t{1} << 30;
            capnp::StreamFdMessageReader reader(fd, options);
            auto message = reader.getRoot<capnp::rpc::Message>();
            if (message.which() != capnp::rpc::Message::RETURN ||
                message.getReturn().getAnswerId() != question)
                continue;
            auto results = message.getReturn().getResults().getContent().getAs<capnp::AnyStruct>();
            detail::ErrorRecord error;
            detail::ReadStatus(results.getPointerSection()[0].getAs<wire::Status>(), error);
            text = text::ToUtf8(error.description.View());
            return;
        }
    });
    return text;
}

// Question 1: an activation on the bootstrap's answer whose class id alone is `clsid_bytes`.
void BuildActivation(capnp::MessageBuilder& call, std::size_t clsid_bytes) {
    auto root = call.initRoot<capnp::rpc::Message>().initCall();
    root.setQuestionId(1);
    root.initTarget().initPromisedAnswer().setQuestionId(0);
    root.setInterfaceId(capnp::typeId<wire::Activator>());
    root.setMethodId(0);
    root.initParams().initContent().initAs<wire::Activator::CreateInstanceParams>().initClsid(
        clsid_bytes);
}

// A call refused for its size is told the size of the call, its frame's header left out.
TEST_F(RpcHostileTest, ACallTooLargeIsToldTheSizeOfTheCallItself) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // An activation whose class id alone is 9 MiB, in one segment: a frame header of 8 bytes.
    constexpr std::size_t kClsidBytes = 9u << 20;
    capnp::MallocMessageBuilder call(kClsidBytes / sizeof(capnp::word) + 64,
                                     capnp::AllocationStrategy::FIXED_SIZE);
    BuildActivation(call, kClsidBytes);
    ASSERT_EQ(call.getSegmentsForOutput().size(), 1u);
    const std::size_t body = call.getSegmentsForOutput()[0].size() * sizeof(capnp::word);
    capnp::MallocMessageBuilder bootstrap;
    bootstrap.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
    capnp::writeMessageToFd(fd, bootstrap);
    capnp::writeMessageToFd(fd, call);
    const std::string text = AnswerText(fd, 1);
    EXPECT_NE(text.find("the call's " + std::to_string(body) + " bytes are more than the 8 MiB"),
              std::string::npos)
        << text;
    close(fd);
}

// A client sending a large call steadily, for twice the call time-out, is not cut half-way:
// what counts is the time it sent nothing of it. One that stops half-way is. The time-out is
// far above the pauses a busy machine gives the sending thread between two of its steps (a
// third of a second seen at a load of 50) and above the pauses of its own that the server
// counts as running time (up to a second): a longer pause is the client stopping.
TEST_F(RpcHostileTest, AMessageSentSteadilyIsNotCutHalfWayAndOneThatStopsIs) {
    struct Case {
        const char* what;
        std::size_t stop_at; // bytes of the call sent before the client stops
    };
    constexpr DWORD kCallTimeoutMs = 3000;
    config_.call_timeout_ms = kCallTimeoutMs;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    constexpr std::size_t kBody = 9u << 20;
    for (const Case c : {Case{"steady", SIZE_MAX}, Case{"stopped", kBody / 2}}) {
        SCOPED_TRACE(c.what);
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        const timeval bound{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        capnp::MallocMessageBuilder bootstrap;
        bootstrap.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
        capnp::writeMessageToFd(fd, bootstrap);
        // An activation whose class id alone is 9 MiB, refused unread, sent over 6 s.
        capnp::MallocMessageBuilder call;
        BuildActivation(call, kBody);
        const auto words = capnp::messageToFlatArray(call);
        const auto bytes = words.asChars();
        constexpr std::size_t kSteps = 2 * kCallTimeoutMs / 10; // a step each 10 ms
        const std::size_t step = bytes.size() / kSteps + 1;
        for (std::size_t sent = 0; sent < std::min(bytes.size(), c.stop_at); sent += step) {
            const std::size_t n = std::min({step, bytes.size() - sent, c.stop_at - sent});
            ASSERT_EQ(send(fd, bytes.begin() + sent, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            std::this_thread::sleep_for(10ms);
        }
        if (c.stop_at == SIZE_MAX)
            EXPECT_NE(AnswerText(fd, 1).find("more than the 8 MiB"), std::string::npos)
                << EventLogText(File("events.log"));
        else
            EXPECT_TRUE(ClosedByServer(fd, 60s));
        close(fd);
    }
    const std::string cut = "it stopped sending in the middle of a message";
    const std::string log = EventLogTextHolding(File("events.log"), cut);
    EXPECT_NE(log.find(cut), std::string::npos) << log;
    EXPECT_EQ(log.find(cut), log.rfind(cut)) << "cut more than once: " << log;
}

// A call that asks the server to keep its results for the caller to collect (results no
// bound would count, and no client of ours asks for) is refused with the reason, and the
// refusal is logged.
TEST_F(RpcHostileTest, ACallThatAsksTheServerToKeepItsResultsIsRefused) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const timeval bound{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    WriteBootstrap(fd);
    WriteActivation(fd, 1,
                    [](capnp::rpc::Call::Builder call) { call.initSendResultsTo().setYourself(); });
    const std::string text = AnswerText(fd, 1);
    EXPECT_NE(text.find("call refused: the server sends a call's results to its caller"),
              std::string::npos)
        << text;
    close(fd);
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("refused a call of uid " + std::to_string(getuid()) +
                       ": it asked the server to keep its results"),
              std::string::npos)
        << log;
}

// A connection that makes the server hold more than its bound has its calls refused
// unread, with the reason, rather than being read no further; the messages that let go of
// what it holds are still read, and once they are, it is served again.
TEST_F(RpcHostileTest, AConnectionBeyondItsMemoryBoundHasItsCallsRefusedWithTheReason) {
    ServerConfig config;
    config.socket_path = File("small.sock");
    config.connection_memory = 1u << 20;
    Server server(config);
    DWORD cookie = 0;
    ASSERT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    server.Resume();
    RawClient raw(config.socket_path);
    std::string text;
    // Far more answers than the bound holds.
    EXPECT_EQ(raw.HoldAnswers(1000, text), E_OUTOFMEMORY) << text;
    // What it holds, told beside the bound in a unit that shows it more.
    std::smatch told;
    ASSERT_TRUE(std::regex_search(
        text, told,
        std::regex("holds ([0-9]+) (KiB|MiB) for this connection, beyond ([0-9]+) (KiB|MiB) "
                   "\\(ConnectionMemory\\)")))
        << text;
    EXPECT_EQ(told[2], told[4]) << text;
    EXPECT_GT(std::stoul(told[1]), std::stoul(told[3])) << text;
    raw.LetGo();
    std::optional<capnp::Capability::Client> object;
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 100 && hr != S_OK; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(20ms);
        hr = raw.Activate(kTestClsid, object, text);
    }
    EXPECT_EQ(hr, S_OK) << text;
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("call of uid " + std::to_string(getuid()) + " refused"), std::string::npos)
        << log;
}

// A call may bring a handful of capabilities, each of which the server imports and later
// releases with a message of its own: one that brings more is refused with the reason
// before any is imported; those within the count are charged to the connection with the
// call, so that once they take it beyond its bound its next call is refused for memory.
TEST_F(RpcHostileTest, TheCapabilitiesACallBringsAreBoundedAndCountAgainstItsConnection) {
    const struct {
        const char* what;
        std::size_t connection_memory;
        unsigned capabilities;
        std::uint32_t refused; // the question whose answer says why
        const char* text;
    } cases[] = {
        {"more than a call may bring", 4u << 20, 20000, 1,
         "call refused: it brings 20000 capabilities, more than the 64 a call may bring"},
        {"within the count, beyond the connection's bound", 48u << 10, 64, 2,
         "beyond 48 KiB (ConnectionMemory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig config;
        config.socket_path = File("small.sock");
        config.connection_memory = c.connection_memory;
        Server server(config);
        ASSERT_EQ(server.Start(), S_OK) << server.StartError();
        server.Resume();
        const int fd = ConnectUnix(config.socket_path);
        ASSERT_GE(fd, 0);
        const timeval bound{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        WriteBootstrap(fd);
        WriteActivation(fd, 1, [&](capnp::rpc::Call::Builder call) {
            auto caps = call.getParams().initCapTable(c.capabilities);
            for (unsigned i = 0; i < caps.size(); ++i)
                caps[i].setSenderHosted(i);
        });
        WriteActivation(fd, 2, [](capnp::rpc::Call::Builder) {});
        const std::string text = AnswerText(fd, c.refused);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        close(fd);
    }
}

// A refusal for a caller's memory below a MiB says how much in KiB, never "0 MiB".
TEST_F(RpcTest, AMemoryRefusalBelowAMebibyteSaysHowMuchInKibibytes) {
    ServerConfig config;
    config.socket_path = File("small.sock");
    config.caller_memory = 300000;
    Server server(config);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    server.Resume();
    RawClient raw(config.socket_path);
    std::string text;
    EXPECT_EQ(raw.HoldAnswers(200, text), E_OUTOFMEMORY) << text;
    EXPECT_NE(text.find(" KiB for uid " + std::to_string(getuid()) +
                        ", beyond the 292 KiB it holds for one caller (CallerMemory)"),
              std::string::npos)
        << text;
}

// A caller over the connection cap is told so, not only refused; so is one after many of
// its new connections went away at once (each of their refusals ends, however it ends),
// and none of those is logged as a failed accept.
TEST_F(RpcTest, ACallerOverTheConnectionCapIsToldWhy) {
    for (const int gone_at_once : {0, 200}) {
        SCOPED_TRACE(gone_at_once);
        ServerConfig config;
        config.socket_path = File("own.sock");
        config.max_connections_per_caller = 2;
        Server server(config);
        DWORD cookie = 0;
        ASSERT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
        ASSERT_EQ(server.Start(), S_OK) << server.StartError();
        server.Resume();
        SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {});
        const int held1 = ConnectUnix(File("own.sock"));
        const int held2 = ConnectUnix(File("own.sock"));
        for (int i = 0; i < gone_at_once; ++i)
            if (const int fd = ConnectUnix(File("own.sock")); fd >= 0)
                close(fd);
        HRESULT hr = S_OK;
        std::string text;
        // Refusals still under way end within their linger.
        for (int i = 0; i < 30 && text.find("holds 2 connections already") == std::string::npos;
             ++i) {
            if (i > 0)
                std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(AdminOn(u"own", &hr));
            text = ErrorText();
        }
        EXPECT_EQ(hr, E_ACCESSDENIED);
        EXPECT_NE(text.find("uid " + std::to_string(getuid()) + " holds 2 connections already"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("MaxConnectionsPerCaller"), std::string::npos) << text;
        close(held1);
        close(held2);
    }
    EXPECT_EQ(EventLogText(File("events.log")).find("accepting a connection failed"),
              std::string::npos);
}

// Over TLS, once the handshake has told who calls, the cap counts certificates: two
// callers from one address each hold their own, and one certificate cannot hold more
// than the cap from any address.
TEST_F(RpcTest, OverTlsTheCallerCapCountsCertificates) {
    StartServer(Endpoint::tls, kCallbackTimeoutMs, {{u"MaxConnectionsPerCaller", 1}});
    ASSERT_TRUE(Pki(dir_).MakeCert("ca", "client2", "other-broker", "client.test"));
    ConfigureClient(u"gw", Endpoint::tls);
    ConfigureClient(u"gw2", Endpoint::tls, "client2");
    ConfigureClient(u"gw3", Endpoint::tls);
    HRESULT hr = S_OK;
    auto first = AdminOn(u"gw", &hr);
    ASSERT_TRUE(first) << std::hex << hr;
    auto other = AdminOn(u"gw2", &hr);
    ASSERT_TRUE(other) << std::hex << hr;
    EXPECT_EQ(other->SetMonitorLevel(0, 2), S_OK);
    EXPECT_FALSE(AdminOn(u"gw3", &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    const std::string text = ErrorText();
    EXPECT_NE(text.find("certificate " + UserName() + " holds 1 connections already"),
              std::string::npos)
        << text;
    EXPECT_EQ(first->SetMonitorLevel(0, 2), S_OK);
}

// A caller whose account cannot be looked up (no descriptor left to read the user
// database) gets a retryable error naming the cause, never an identity without its
// groups; the cause is logged; with descriptors back, it is served as itself.
TEST_F(RpcTest, AFailedLookUpOfTheCallerIsARetryableError) {
    StartServer(Endpoint::unix_socket);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    // The server's last descriptor goes to our connection.
    ASSERT_TRUE(server_->WriteLine("exhaust 1"));
    ASSERT_EQ(server_->ReadLine(10s), "exhausted");
    HRESULT hr = S_OK;
    EXPECT_FALSE(AdminOn(u"gw", &hr));
    EXPECT_EQ(hr, detail::RPC_E_SERVERCALL_RETRYLATER);
    const std::string text = ErrorText();
    EXPECT_NE(text.find("could not look up the caller's account (Too many open files)"),
              std::string::npos)
        << text;
    ASSERT_TRUE(server_->WriteLine("release"));
    ASSERT_EQ(server_->ReadLine(10s), "released");
    auto admin = AdminOn(u"gw", &hr);
    ASSERT_TRUE(admin) << std::hex << hr;
    const auto f = Fields(Command(*admin, u"whoami"));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], UserName());
    EXPECT_NE(f[3].find(PrimaryGroup() + "["), std::string::npos) << f[3];
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("could not look up uid " + std::to_string(getuid()) +
                       " in the user database: Too many open files"),
              std::string::npos)
        << log;
}

// Whether the server logged a call refused for memory with `bound` named as the cause.
bool MemoryRefusalLogged(const std::string& events, std::string_view bound) {
    const auto entries = eventlog::ReadEntries(events);
    return std::ranges::any_of(entries, [&](const auto& entry) {
        return entry.text.find("refused: the server holds") != std::string::npos &&
               entry.text.find(bound) != std::string::npos;
    });
}

// Unfinished calls over one connection, until the server logs that it refused one of them
// for `bound` (its caller holds beyond it from then on): what they hold stays with the
// server until the connection goes. The connection, open.
int HoldMemory(const std::string& socket_path, const std::string& events, std::string_view bound) {
    const int fd = ConnectUnix(socket_path);
    if (fd < 0)
        return fd;
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The log is read again at most this often, not once per send.
    constexpr auto kLogLook = 100ms;
    auto looked = std::chrono::steady_clock::time_point{};
    char sink[65536];
    for (std::uint32_t next = 0; std::chrono::steady_clock::now() < end;) {
        const auto batch = UnfinishedCalls(next, 200);
        next += 200;
        const auto* bytes = reinterpret_cast<const char*>(batch.begin());
        const std::size_t size = batch.size() * sizeof(capnp::word);
        for (std::size_t sent = 0; sent < size;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                return fd;
            if (now - looked >= kLogLook) {
                looked = now;
                if (MemoryRefusalLogged(events, bound))
                    return fd;
            }
            pollfd p{fd, POLLOUT | POLLIN, 0};
            (void)poll(&p, 1, 50);
            if (p.revents & POLLIN) // answers are read, so they never back up
                (void)recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (!(p.revents & POLLOUT))
                continue;
            const ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
        }
    }
    return fd;
}

// A caller that makes the server hold more than a bound (its own, or the server's while
// it holds more than its share of it) has its calls and activations refused with a text;
// another caller is served meanwhile, and the first is served again once its memory goes.
TEST_F(RpcTest, ACallerBeyondAMemoryBoundIsRefusedAndTheOthersAreServed) {
    constexpr DWORD kBound = 4u << 20;
    constexpr DWORD kFar = 1u << 30;
    const struct {
        DWORD caller_memory;
        DWORD server_memory;
        const char* text;
    } cases[] = {
        {kBound, kFar, "(CallerMemory)"},
        {kFar, kBound, "(ServerMemory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StartServer(Endpoint::plain, kCallbackTimeoutMs,
                    {{u"CallerMemory", c.caller_memory}, {u"ServerMemory", c.server_memory}});
        ConfigureClient(u"gw", Endpoint::unix_socket);
        ConfigureClient(u"tcp", Endpoint::plain);
        const int fd = HoldMemory(File("rpc.sock"), File("events.log"), c.text);
        ASSERT_GE(fd, 0);
        HRESULT hr = S_OK;
        EXPECT_FALSE(AdminOn(u"gw", &hr));
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        const std::string text = ErrorText();
        EXPECT_NE(text.find("refused: the server holds"), std::string::npos) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        auto other = AdminOn(u"tcp", &hr);
        ASSERT_TRUE(other) << std::hex << hr;
        EXPECT_EQ(other->SetMonitorLevel(0, 2), S_OK);
        close(fd);
        ComPtr<IAdmin> again;
        for (int i = 0; i < 100 && !again; ++i) {
            again = AdminOn(u"gw", &hr);
            if (!again)
                std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(again) << std::hex << hr;
        again.Reset();
        other.Reset();
        server_->CloseInput();
        EXPECT_EQ(server_->Wait(10s), 0);
        server_.reset();
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowedMemory = true;
#else
constexpr bool kShadowedMemory = false;
#endif

// Beside its messages a connection costs the server its tables and buffers, a few tens of
// KiB; under AddressSanitizer one held back costs up to 400 KiB (its allocator's regions,
// red zones and shadow).
constexpr std::size_t kPerConnection = 512u << 10;
// What allocators and sanitizers keep beyond what the server holds.
constexpr std::size_t kSlack = 16u << 20;

// Lets callers of other users reach the server's socket in the test's directory.
void OpenToOthers(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// Callers that leave messages half sent on many connections, no call among them, one
// caller or two: the server holds no more for them than its memory bound and the quarter
// beyond it, cuts each connection once the rest of its message has not come for as long
// as a call may take, logs the cut, and serves on.
TEST_F(MemoryBoundTest, HalfSentMessagesStayWithinTheServersMemoryBoundAndAreCut) {
    if (!MayRunAsOthers())
        GTEST_SKIP() << "needs root and setpriv to call as other users";
    // Under ThreadSanitizer each byte written costs several of shadow, so the server's
    // memory tells nothing of its bounds there: they are smaller, and only the cuts count.
    constexpr DWORD kServerBound = kShadowedMemory ? 16u << 20 : 96u << 20;
    constexpr DWORD kCallerBound = kShadowedMemory ? 12u << 20 : 64u << 20;
    constexpr DWORD kCutMs = 3000;
    constexpr std::size_t kMessage = 4u << 20;
    constexpr int kConnections = 48;
    const struct {
        const char* what;
        std::vector<uid_t> users;
    } cases[] = {{"one caller", {65534}}, {"two callers", {65534, 65533}}};
    OpenToOthers(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartServer(Endpoint::unix_socket, kCutMs,
                    {{u"CallerMemory", kCallerBound}, {u"ServerMemory", kServerBound}});
        ConfigureClient(u"gw", Endpoint::unix_socket);
        auto admin = AdminOn(u"gw");
        ASSERT_TRUE(admin);
        const std::size_t before = PeakResident(server_->Pid());
        std::vector<std::unique_ptr<Child>> callers;
        for (const uid_t uid : c.users)
            callers.push_back(std::make_unique<Child>(
                AsUser(uid, uid,
                       {kBin + "/rpc_test_hostile_caller", "half", File("rpc.sock"),
                        std::to_string(kConnections), std::to_string(kMessage)})));
        for (auto& caller : callers) {
            const auto sent = caller->ReadLine(30s);
            ASSERT_TRUE(sent && sent->starts_with("sent ")) << (sent ? *sent : "no answer");
        }
        const std::size_t growth = PeakResident(server_->Pid()) - before;
        const std::size_t connections = kConnections * c.users.size();
        if (!kShadowedMemory) {
            EXPECT_LT(growth,
                      kServerBound + kServerBound / 4 + connections * kPerConnection + kSlack)
                << growth / 1024 << " KiB";
        }
        for (auto& caller : callers)
            EXPECT_EQ(caller->ReadLine(std::chrono::milliseconds(kCutMs) + 15s),
                      "closed " + std::to_string(kConnections));
        EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
        admin.Reset();
        callers.clear();
        server_->CloseInput();
        EXPECT_EQ(server_->Wait(10s), 0);
        server_.reset();
    }
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("dropped a client (uid 65534): it stopped sending in the middle of a "
                       "message"),
              std::string::npos)
        << log;
}

// Messages the server answers with a copy of themselves (requests of a protocol level it
// does not speak, answered as unimplemented), from a caller that never reads its answers:
// the copies waiting to be sent count against the connection's bound, so the server reads
// no more once they fill it, holds no more than the bound, and drops the connection.
TEST_F(MemoryBoundTest, AnswersWaitingToBeSentCountAgainstTheConnectionsBound) {
    constexpr DWORD kBound = 4u << 20;
    constexpr DWORD kCutMs = 3000;
    constexpr std::size_t kRequest = 1u << 20;
    constexpr int kRequests = 100;
    StartServer(Endpoint::unix_socket, kCutMs, {{u"ConnectionMemory", kBound}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    const std::size_t before = PeakResident(server_->Pid());
    capnp::MallocMessageBuilder message;
    auto provide = message.initRoot<capnp::rpc::Message>().initProvide();
    provide.initTarget().setImportedCap(0);
    provide.getRecipient().setAs<capnp::Data>(kj::heapArray<kj::byte>(kRequest));
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asChars();
    const int fd = ConnectUnix(File("rpc.sock"));
    ASSERT_GE(fd, 0);
    // As many as the server reads, never reading what it sends.
    auto last_sent = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests && std::chrono::steady_clock::now() - last_sent < 1s;) {
        for (std::size_t sent = 0;
             sent < bytes.size() && std::chrono::steady_clock::now() - last_sent < 1s;) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n =
                send(fd, bytes.begin() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                continue;
            sent += static_cast<std::size_t>(n);
            last_sent = std::chrono::steady_clock::now();
            if (sent == bytes.size())
                ++i;
        }
    }
    std::string log;
    for (int i = 0; i < 200 && log.find("dropped a client") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms); // the drop comes after kCutMs
        log = EventLogText(File("events.log"));
    }
    close(fd);
    EXPECT_NE(log.find("dropped a client (uid " + std::to_string(getuid()) + ")"),
              std::string::npos)
        << log;
    const std::size_t growth = PeakResident(server_->Pid()) - before;
    if (!kShadowedMemory) {
        EXPECT_LT(growth, kBound + kBound / 4 + kRequest + kPerConnection + kSlack)
            << growth / 1024 << " KiB";
    }
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
}

// The server's answer to `command` once it is `expected`, within `bound`; its last answer
// otherwise.
std::string AwaitCount(IAdmin& admin, std::u16string_view command, const std::string& expected,
                       std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string answer = Command(admin, command);
    while (answer != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        answer = Command(admin, command);
    }
    return answer;
}

// Whether an answer is one of the memory bounds' refusals.
bool RefusedForMemory(const WireCaller::Answer& answer) {
    return answer.hr == E_OUTOFMEMORY &&
           (answer.text.find("(CallerMemory)") != std::string::npos ||
            answer.text.find("(ConnectionMemory)") != std::string::npos);
}

// The connection ids of the test object's large answers: made one at a time, as the
// gateway makes its message-log answers, or all at once.
constexpr SHORT kOneAtATime = 99;
constexpr SHORT kAllAtOnce = 98;

// A server of large answers for a caller of this user speaking the wire by hand, the
// caller's bound alone deciding (one connection may hold all its caller may), and an
// admin object of the same user that reads the test object's count of large answers.
class LargeAnswerTest : public RpcTest {
protected:
    void StartLargeAnswers(DWORD call_timeout_ms,
                           std::vector<std::pair<std::u16string, DWORD>> settings) {
        settings.push_back({u"ConnectionMemory", 4 * kCallerBound});
        settings.push_back({u"CallerMemory", kCallerBound});
        StartServer(Endpoint::unix_socket, call_timeout_ms, settings);
        ConfigureClient(u"gw", Endpoint::unix_socket);
        admin_ = AdminOn(u"gw");
        ASSERT_TRUE(admin_);
        caller_ = std::make_unique<WireCaller>(File("rpc.sock"));
        ASSERT_TRUE(caller_->ActivateBroker(kTestClsid));
        before_ = PeakResident(server_->Pid());
    }
    // Waits until the test object has made or refused `count` large answers in all.
    bool AwaitLarge(int count) {
        return AwaitCount(*admin_, u"large", std::to_string(count), 120s) == std::to_string(count);
    }
    std::size_t Growth() const { return PeakResident(server_->Pid()) - before_; }

    static constexpr DWORD kCallerBound = 64u << 20;
    ComPtr<IAdmin> admin_;
    std::unique_ptr<WireCaller> caller_;
    std::size_t before_ = 0;
};

// Answers of a KiB text each by the thousands (as parallel message-log queries give),
// asked for at once by a caller that reads none of them until every one is decided: each
// takes its room against the bounds before it is made, so those that would take the
// caller beyond its bound are answered with its refusal and the server holds no more than
// the bound, however many are made at once and however few threads make them; once the
// caller has read and let go of them, such an answer is made again.
TEST_F(LargeAnswerTest, AnswersCountAsTheyAreMadeAndThoseBeyondTheCallersBoundAreRefused) {
    constexpr int kCalls = 16;
    constexpr std::int32_t kTexts = 16384; // 16 MiB of text in each answer
    struct Case {
        const char* what;
        SHORT connection;
        DWORD workers;
        DWORD max_workers; // a connection runs a quarter of them at once
        bool read_at_once; // the caller reads each answer as it comes
        bool some_made;    // the first made has the caller's room to itself
        bool some_refused;
    };
    const Case cases[] = {
        {"made one at a time", kOneAtATime, 16, 256, false, true, true},
        {"made all at once", kAllAtOnce, 16, 256, false, false, true},
        {"more at once than threads to make them", kAllAtOnce, 2, 4, false, true, true},
        // Each made on a thread of its own, and let go of as soon as it has gone.
        {"read as they come", kOneAtATime, 16, 256, true, true, false},
    };
    KeepFreedMemoryShort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(StartLargeAnswers(
            kCallbackTimeoutMs, {{u"Workers", c.workers}, {u"MaxWorkers", c.max_workers}}));
        std::vector<std::uint32_t> questions;
        for (int i = 0; i < kCalls; ++i)
            questions.push_back(caller_->AskLostMessages(c.connection, kTexts));
        if (!c.read_at_once) {
            EXPECT_TRUE(AwaitLarge(kCalls));
        }
        int made = 0;
        int refused = 0;
        for (int i = 0; i < kCalls; ++i) {
            const auto answer = caller_->Read(60s);
            ASSERT_TRUE(answer) << i << " answers read";
            if (answer->hr == S_OK && answer->texts == kTexts)
                ++made;
            else if (RefusedForMemory(*answer))
                ++refused;
            else
                ADD_FAILURE() << std::hex << answer->hr << " " << answer->text;
        }
        const std::size_t growth = Growth();
        for (const auto question : questions)
            caller_->Finish(question);
        if (c.some_refused) {
            EXPECT_GT(refused, 0);
        }
        if (c.some_made) {
            EXPECT_GT(made, 0);
        }
        // An answer's thousands of small texts cost the allocator (and AddressSanitizer's
        // red zones and shadow) up to half as much again as they hold.
        if (!kShadowedMemory) {
            EXPECT_LT(growth, 2 * kCallerBound + kSlack)
                << growth / 1024 << " KiB, " << made << " made";
        }
        RecordProperty(std::string("made_") + std::to_string(&c - cases), made);
        RecordProperty(std::string("growth_kib_") + std::to_string(&c - cases),
                       static_cast<int>(growth / 1024));
        // Read and let go of, the answers leave room for the next.
        caller_->AskLostMessages(c.connection, kTexts);
        const auto again = caller_->Read(60s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->hr, S_OK) << again->text;
        const std::string log = EventLogText(File("events.log"));
        if (c.some_refused) {
            EXPECT_NE(log.find("call of uid " + std::to_string(getuid()) + " refused: "),
                      std::string::npos)
                << log;
        }
    }
}

// A caller that reads none of its answers and lets go of each question once its answer
// waits to be sent (as the Finish of a caller that gave up on it would): the answers
// waiting count against its bound until they have gone, whatever it sends, so once they
// fill it its next answer is refused.
TEST_F(LargeAnswerTest, AnswersWaitingToBeSentCountUntilTheyHaveGoneThoughTheirCallerLetsGoOfThem) {
    constexpr std::int32_t kTexts = 8192; // 8 MiB of text in each answer
    constexpr int kRounds = 3;            // of two answers: 48 MiB waiting
    KeepFreedMemoryShort();
    ASSERT_NO_FATAL_FAILURE(StartLargeAnswers(120000, {{u"ServerMemory", 2 * kCallerBound}}));
    int asked = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto first = caller_->AskLostMessages(kOneAtATime, kTexts);
        const auto second = caller_->AskLostMessages(kOneAtATime, kTexts);
        asked += 2;
        ASSERT_TRUE(AwaitLarge(asked));
        // Two calls more through the server's loop: the answers made are queued by then.
        Command(*admin_, u"large");
        Command(*admin_, u"large");
        caller_->Finish(first);
        caller_->Finish(second);
    }
    caller_->AskLostMessages(kOneAtATime, kTexts);
    ++asked;
    ASSERT_TRUE(AwaitLarge(asked));
    const std::size_t growth = Growth();
    for (int i = 0; i < asked - 1; ++i) {
        const auto answer = caller_->Read(60s);
        ASSERT_TRUE(answer) << i << " answers read";
        EXPECT_EQ(answer->hr, S_OK) << answer->text;
        EXPECT_EQ(answer->texts, static_cast<std::size_t>(kTexts));
    }
    const auto last = caller_->Read(60s);
    ASSERT_TRUE(last);
    EXPECT_TRUE(RefusedForMemory(*last)) << std::hex << last->hr << " " << last->text;
    if (!kShadowedMemory) {
        EXPECT_LT(growth, 2 * kCallerBound + kSlack) << growth / 1024 << " KiB";
    }
}

// The server stops while a caller has an answer of several MiB under way, unread, and
// another caller's call still runs: the answer goes whole before the connection closes, and
// the call still running ends with the stop's reason rather than a bare disconnection.
TEST_F(LargeAnswerTest, AStopLetsTheAnswersUnderWayGoAndEndsTheCallsStillRunningWithItsReason) {
    constexpr std::int32_t kTexts = 8192; // 8 MiB of text, far more than the socket holds
    ASSERT_NO_FATAL_FAILURE(StartLargeAnswers(kCallbackTimeoutMs, {}));
    caller_->AskLostMessages(kOneAtATime, kTexts);
    ASSERT_TRUE(AwaitLarge(1));
    ConfigureClient(u"gw2", Endpoint::unix_socket);
    auto sleeper = AdminOn(u"gw2");
    ASSERT_TRUE(sleeper);
    HRESULT slept = S_OK;
    std::string why;
    std::thread sleeping([&] {
        Variant result;
        Bstr command(u"sleep 10000");
        slept = sleeper->NewCommand(command.Get(), &result);
        why = ErrorText();
    });
    EXPECT_EQ(AwaitCount(*admin_, u"sleeping", "1", 30s), "1");
    server_->CloseInput();
    const auto answer = caller_->Read(60s);
    sleeping.join();
    ASSERT_TRUE(answer) << "the answer under way was cut";
    EXPECT_EQ(answer->hr, S_OK) << answer->text;
    EXPECT_EQ(answer->texts, static_cast<std::size_t>(kTexts));
    EXPECT_EQ(slept, RPC_E_DISCONNECTED);
    EXPECT_EQ(why, "the call was ended unanswered: the server is stopping");
    EXPECT_EQ(server_->Wait(30s), 0);
    server_.reset();
}

// A caller that reads a large answer at a steady pace far slower than the server sends it,
// for several times the call time-out, is served to the end; one that reads nothing of
// it is dropped once it has taken nothing for the call time-out.
TEST_F(RpcTest, AClientTakingItsAnswerSlowlyIsServedAndOneTakingNothingIsDropped) {
    constexpr DWORD kCutMs = 2000;
    constexpr std::int32_t kTexts = 8192;   // 8 MiB of text: 8 s at the pace below
    constexpr std::size_t kPace = 1u << 20; // bytes a second
    StartServer(Endpoint::unix_socket, kCutMs);
    const std::string dropped =
        "dropped a client (uid " + std::to_string(getuid()) + "): it stopped reading its answers";
    {
        WireCaller slow(File("rpc.sock"));
        ASSERT_TRUE(slow.ActivateBroker(kTestClsid));
        const auto started = std::chrono::steady_clock::now();
        slow.AskLostMessages(kOneAtATime, kTexts);
        const auto answer = slow.Read(60s, kPace);
        ASSERT_TRUE(answer) << EventLogText(File("events.log"));
        EXPECT_EQ(answer->hr, S_OK) << answer->text;
        EXPECT_EQ(answer->texts, static_cast<std::size_t>(kTexts));
        EXPECT_GT(std::chrono::steady_clock::now() - started,
                  3 * std::chrono::milliseconds(kCutMs));
        EXPECT_EQ(EventLogText(File("events.log")).find(dropped), std::string::npos);
    }
    WireCaller idle(File("rpc.sock"));
    ASSERT_TRUE(idle.ActivateBroker(kTestClsid));
    idle.AskLostMessages(kOneAtATime, kTexts);
    std::string log;
    for (int i = 0; i < 300 && log.find(dropped) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms); // the drop comes after kCutMs
        log = EventLogText(File("events.log"));
    }
    EXPECT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_FALSE(idle.Read(10s));
}

// The event log once it holds `text`, or as it stands after `bound`.
std::string AwaitLogged(const std::string& file, const std::string& text,
                        std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string log = EventLogText(file);
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        log = EventLogText(file);
    }
    return log;
}

// A caller on the Unix socket reading its answer at 1 KB a second, three call time-outs long,
// while far more of the answer waits than its socket holds, is served: the socket frees what
// it holds in blocks, one every quarter of a minute at that pace, but the bytes it reads of
// the block under way count. One that reads nothing of such an answer is dropped once it has
// taken nothing for the call time-out.
TEST_F(RpcTest, AClientReadingAKilobyteASecondIsServedAndOneReadingNothingIsDroppedInTime) {
    if (!PeerReadingIsTold())
        GTEST_SKIP() << "the system does not tell what the peer of a Unix socket read";
    constexpr DWORD kCutMs = 3000;
    constexpr std::size_t kPace = 1000; // bytes a second
    const std::string dropped =
        "dropped a client (uid " + std::to_string(getuid()) + "): it stopped reading its answers";
    StartServer(Endpoint::unix_socket, kCutMs);
    // A third of a megabyte of text: more than the 200 KiB or so a Unix socket holds waits.
    constexpr std::int32_t kTexts = 320;
    {
        WireCaller slow(File("rpc.sock"));
        ASSERT_TRUE(slow.ActivateBroker(kTestClsid));
        slow.AskLostMessages(kOneAtATime, kTexts);
        const auto answer = slow.Read(60s, kPace, 3 * kCutMs * kPace / 1000);
        ASSERT_TRUE(answer) << EventLogText(File("events.log"));
        EXPECT_EQ(answer->hr, S_OK) << answer->text;
        EXPECT_EQ(answer->texts, static_cast<std::size_t>(kTexts));
        EXPECT_EQ(EventLogText(File("events.log")).find(dropped), std::string::npos);
    }
    WireCaller idle(File("rpc.sock"));
    ASSERT_TRUE(idle.ActivateBroker(kTestClsid));
    const auto asked = std::chrono::steady_clock::now();
    idle.AskLostMessages(kOneAtATime, kTexts);
    const std::string log = AwaitLogged(File("events.log"), dropped, 30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_GE(took, std::chrono::milliseconds(kCutMs));
    EXPECT_LE(took, std::chrono::milliseconds(kCutMs) + 1s);
}

// An administrator fetching a large answer through a slow line, registered for callbacks:
// a callback made while the answer is under way waits behind it, and is timed from when the
// client has taken it, not from when it was queued: the answer comes whole, the callback is
// answered, and nobody is dropped, though the answer takes far longer than a call may.
TEST_F(RpcTest, ACallbackQueuedBehindALargeAnswerIsTimedFromWhenTheClientTookIt) {
    constexpr DWORD kCutMs = 3000;
    constexpr int kTexts = 2048;          // two megabytes of text
    constexpr std::size_t kLine = 256000; // bytes a second: eight seconds of answer
    StartServer(Endpoint::unix_socket, kCutMs);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    SlowRelay line(File("line.sock"), File("rpc.sock"), kLine);
    SetValues(ClientKey(u"slow"), {{u"SocketPath", File("line.sock")}},
              {{u"CallTimeout", kClientCallTimeoutMs}});
    Child client({kBin + "/rpc_test_client", "fetch", "slow", std::to_string(kTexts)});
    const auto held = client.ReadLine(20s);
    ASSERT_EQ(held, "held");
    // The answer is under way.
    for (int i = 0; i < 400 && line.Passed() < 2 * kLine / 10; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_GE(line.Passed(), 2 * kLine / 10);
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    EXPECT_EQ(Command(*admin, u"callkept"), "00000000") << EventLogText(File("events.log"));
    const auto fetched = client.ReadLine(60s);
    EXPECT_EQ(fetched, "fetched 00000000 " + std::to_string(kTexts))
        << EventLogText(File("events.log"));
    client.CloseInput();
    EXPECT_EQ(client.Wait(10s), 0);
    EXPECT_EQ(EventLogText(File("events.log")).find("dropped a client"), std::string::npos)
        << EventLogText(File("events.log"));
}

// The server stopped for longer than a call may take while a client answers its callback:
// the time it did not run is its own, not the client's, which is neither dropped nor its
// answer lost.
TEST_F(RpcTest, TheServersOwnPauseIsNotCountedAgainstACallback) {
    constexpr DWORD kCutMs = 3000;
    StartServer(Endpoint::unix_socket, kCutMs);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    Child client({kBin + "/rpc_test_client", "slowsink", "gw", "500"});
    ASSERT_EQ(client.ReadLine(20s), "held");
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    auto called = std::async(std::launch::async, [&] { return Command(*admin, u"callkept"); });
    ASSERT_EQ(client.ReadLine(20s), "callback");
    ASSERT_TRUE(server_->Pause(10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kCutMs));
    server_->Signal(SIGCONT);
    EXPECT_EQ(called.get(), "00000000") << EventLogText(File("events.log"));
    EXPECT_EQ(AwaitAnswer(*admin, u"callkept", "00000000"), "00000000");
    EXPECT_EQ(EventLogText(File("events.log")).find("dropped a client"), std::string::npos)
        << EventLogText(File("events.log"));
    client.CloseInput();
    EXPECT_EQ(client.Wait(10s), 0);
}

// A caller of a user of its own that asks questions on several connections and never
// finishes them (bootstraps, whose answers the server keeps until their Finish): what they
// make the server keep counts against the caller's bound; beyond it the server reads no
// more of them, so it holds no more than the bound and the quarter beyond it, drops each
// connection once it has been held back for as long as a call may take, and logs the drop.
TEST_F(MemoryBoundTest, UnfinishedQuestionsStayWithinTheCallersMemoryBoundAndAreDropped) {
    if (!MayRunAsOthers())
        GTEST_SKIP() << "needs root and setpriv to call as another user";
    constexpr DWORD kCallerBound = 2u << 20;
    constexpr DWORD kCutMs = 3000;
    constexpr int kConnections = 4;
    constexpr int kBootstraps = 100000; // on each connection, 4.8 MB of them
    OpenToOthers(dir_);
    StartServer(Endpoint::unix_socket, kCutMs, {{u"CallerMemory", kCallerBound}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    const std::size_t before = PeakResident(server_->Pid());
    Child caller(AsUser(65534, 65534,
                        {kBin + "/rpc_test_hostile_caller", "unfinished", File("rpc.sock"),
                         std::to_string(kConnections), std::to_string(kBootstraps)}));
    const auto sent = caller.ReadLine(120s);
    ASSERT_TRUE(sent && sent->starts_with("sent ")) << (sent ? *sent : "no answer");
    EXPECT_EQ(caller.ReadLine(std::chrono::milliseconds(kCutMs) + 15s),
              "closed " + std::to_string(kConnections))
        << *sent;
    const std::size_t growth = PeakResident(server_->Pid()) - before;
    if (!kShadowedMemory) {
        EXPECT_LT(growth, kCallerBound + kCallerBound / 4 + kConnections * kPerConnection + kSlack)
            << growth / 1024 << " KiB, " << *sent;
    }
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
    const std::string log = EventLogText(File("events.log"));
    EXPECT_NE(log.find("dropped a client (uid 65534): it held more than its memory bound for "
                       "too long"),
              std::string::npos)
        << log;
}

// Several clients whose calls call back into them, each handler calling the server again:
// their calls take every thread the server may grow to (each client within its lane),
// and the calls the callbacks make still get threads. No client is dropped for a callback
// that waited on the server.
TEST_F(RpcTest, NestedCallbacksOfSeveralClientsBeyondTheWorkerCeilingComplete) {
    constexpr DWORD kMaxWorkers = 16; // a connection runs at most 4 calls at once
    constexpr int kClients = 4;
    StartServer(Endpoint::unix_socket, kCallbackTimeoutMs,
                {{u"Workers", 2}, {u"MaxWorkers", kMaxWorkers}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    SetValues(ClientKey(u"gw"), {}, {{u"Workers", 1}});
    std::vector<std::unique_ptr<Child>> clients;
    // Each callback waits a second before it calls: by then every thread waits on one.
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Child>(
            std::vector<std::string>{kBin + "/rpc_test_client", "nested", "gw", "8", "1000"}));
    for (auto& client : clients) {
        const std::string out = client->ReadAll(60s);
        EXPECT_EQ(client->Wait(10s), 0) << out;
        EXPECT_NE(out.find("PASS"), std::string::npos) << out;
    }
    EXPECT_EQ(EventLogText(File("events.log")).find("dropped a client"), std::string::npos);
}

// A user of this machine that the user database knows from its files alone (not made up
// by a module, as root and nobody may be): a caller that can be misnamed.
std::optional<passwd> FilesOnlyUser() {
    if (geteuid() != 0) {
        const passwd* me = getpwuid(geteuid());
        return me ? std::optional<passwd>(*me) : std::nullopt;
    }
    std::optional<passwd> found;
    setpwent();
    while (const passwd* pw = getpwent())
        if (pw->pw_uid != 0 && pw->pw_uid != 65534 && pw->pw_gid != 0) {
            found = *pw;
            break;
        }
    endpwent();
    return found;
}

// A caller that is not root, accepted into the server's last descriptor once the user
// database's later modules are loaded (they answer "no such user" for a database they
// cannot read): told to try again with the cause, never named by its number; with
// descriptors back, it is itself with its groups.
TEST_F(RpcTest, ACallerNotRootUnderDescriptorExhaustionIsToldToRetryNeverMisnamed) {
    if (geteuid() == 0 && !MayRunAsOthers())
        GTEST_SKIP() << "needs setpriv to call as a user other than root";
    const auto user = FilesOnlyUser();
    if (!user)
        GTEST_SKIP() << "no user other than root and nobody in the user database";
    const std::string name = user->pw_name;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const group* primary = getgrgid(gid);
    const std::string group_name = primary ? primary->gr_name : std::to_string(gid);
    StartServer(Endpoint::unix_socket);
    ConfigureClient(u"gw", Endpoint::unix_socket);
    // The caller reads its settings and reaches the socket.
    OpenToOthers(dir_);
    fs::permissions(temp_->Path() / "registry.reg", fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read |
                                                        fs::perms::others_read);
    // A first caller's groups load every module of the user database. Its connection
    // stays, so that none is given back while the descriptors are taken.
    auto admin = AdminOn(u"gw");
    ASSERT_TRUE(admin);
    ASSERT_NE(Command(*admin, u"whoami").find("|"), std::string::npos);
    const auto as_user = [&](const std::string& scenario) {
        Child client(AsUser(uid, gid, {kBin + "/rpc_test_client", scenario, "gw"}),
                     {{"MVR_EVENT_LOG", "/dev/null"}});
        std::string out = client.ReadAll(60s);
        EXPECT_EQ(client.Wait(10s), 0) << out;
        return out;
    };
    ASSERT_TRUE(server_->WriteLine("exhaust 1"));
    ASSERT_EQ(server_->ReadLine(10s), "exhausted");
    EXPECT_EQ(as_user("activate"),
              "activate 8001010A the server could not look up the caller's account (Too many "
              "open files); try again\n");
    ASSERT_TRUE(server_->WriteLine("release"));
    ASSERT_EQ(server_->ReadLine(10s), "released");
    const std::string out = as_user("whoami");
    const auto f = Fields(out.substr(7, out.find('\n') - 7));
    ASSERT_EQ(f.size(), 5u) << out;
    EXPECT_EQ(f[0], name);
    EXPECT_NE(f[3].find(group_name + "["), std::string::npos) << f[3];
    EXPECT_NE(EventLogText(File("events.log"))
                  .find("could not look up uid " + std::to_string(uid) +
                        " in the user database: Too many open files"),
              std::string::npos);
}

} // namespace
} // namespace mvr::rpc::test
