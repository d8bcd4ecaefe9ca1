// The remote-object layer between real processes: a test server and test clients over
// each endpoint, with the identity the server sees, callbacks, lost clients and a
// stopped server.
#include "tests/platform/rpc/child.h"
#include "tests/platform/rpc/probe.h"
#include "tests/platform/rpc/test_object.h"

#include "gateway/remote/remote.h"
#include "interfaces/admin.h"
#include "interfaces/report.h"
#include "platform/com/activation.h"
#include "platform/com/errorinfo.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/rpc/remote.capnp.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/worker_pool.h"
#include "platform/text/convert.h"
#include "tests/support/temp_dir.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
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
        server_ = std::make_unique<Child>(argv);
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

    std::optional<mvr::test::TempDir> temp_;
    fs::path dir_;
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
    EXPECT_TRUE(out.starts_with("activate ")) << out;
    EXPECT_FALSE(out.starts_with("activate 00000000")) << out;
}

TEST_F(RpcTest, TlsClientRefusesAServerItCannotVerify) {
    StartServer(Endpoint::tls);
    ConfigureClient(u"gw", Endpoint::tls, "stranger", "other");
    int status = -1;
    const std::string out = RunClient({"activate", "gw"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.substr(0, 17), "activate 80070005") << out;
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
    client.Signal(SIGSTOP);
    EXPECT_EQ(Command(*admin, u"callkept"), "8001011F"); // RPC_E_TIMEOUT
    EXPECT_EQ(AwaitAnswer(*admin, u"locks", baseline), baseline);
    client.Signal(SIGKILL);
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

TEST_F(RpcTest, ACallThatTakesTooLongTimesOut) {
    ServerConfig config;
    config.socket_path = File("own.sock");
    Server server(config);
    DWORD cookie = 0;
    ASSERT_EQ(server.RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
    ASSERT_EQ(server.Start(), S_OK) << server.StartError();
    server.Resume();
    SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {{u"CallTimeout", 200}});
    auto admin = AdminOn(u"own");
    ASSERT_TRUE(admin);
    Variant result;
    Bstr slow(u"sleep 1000");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(admin->NewCommand(slow.Get(), &result), RPC_E_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    // The connection stays usable.
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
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
        server_ = std::make_unique<Server>(config_);
        DWORD cookie = 0;
        ASSERT_EQ(server_->RegisterClassObject(kTestClsid, MakeTestFactory(), &cookie), S_OK);
        ASSERT_EQ(server_->Start(), S_OK) << server_->StartError();
        server_->Resume();
        SetValues(ClientKey(u"own"), {{u"SocketPath", File("own.sock")}}, {});
    }
    void TearDown() override {
        server_.reset();
        RpcTest::TearDown();
    }

    // A raw connection to the server's socket.
    int Connect() const {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", config_.socket_path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        return fd;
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

TEST_F(RpcHostileTest, MalformedOrOversizedMessagesDropOnlyTheirConnection) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> words; // the stream's first words (little-endian host)
    };
    const Case cases[] = {
        {"four billion segments", {0xFFFFFFFFu, 0u}},
        // 16 MiB announced: the server must refuse it before it waits for (or allocates) it.
        {"one oversized segment", {0u, (16u << 20) / 8}},
        {"segments adding up past the limit", {3u, (4u << 20) / 8, (4u << 20) / 8, 1u, 1u, 0u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.words.data(), c.words.size() * 4),
                  static_cast<ssize_t>(c.words.size() * 4));
        EXPECT_TRUE(ClosedByServer(fd, 5s));
        close(fd);
    }
    HRESULT hr = S_OK;
    auto admin = AdminOn(u"own", &hr);
    ASSERT_TRUE(admin) << std::hex << hr;
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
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

} // namespace
} // namespace mvr::rpc::test

namespace mvr::rpc::test {
namespace {

// Peak resident memory of a process, in bytes (0 when unknown).
std::size_t PeakResident(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A raw connection to a Unix socket, or -1.
int ConnectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
    std::this_thread::sleep_for(1s); // the server runs out of descriptors meanwhile
    for (int fd : fds)
        close(fd);
    HRESULT hr = S_OK;
    auto admin = AdminOn(u"gw", &hr);
    ASSERT_TRUE(admin) << std::hex << hr;
    EXPECT_EQ(admin->SetMonitorLevel(0, 2), S_OK);
}

// Calls that call back into their client, whose handler calls the server again: more
// at once than either side keeps threads for.
TEST_F(RpcTest, NestedCallsAndCallbacksBeyondTheWorkerCountComplete) {
    StartServer(Endpoint::unix_socket, kCallbackTimeoutMs, {{u"Workers", 2}, {u"MaxWorkers", 128}});
    ConfigureClient(u"gw", Endpoint::unix_socket);
    SetValues(ClientKey(u"gw"), {}, {{u"Workers", 1}});
    int status = 0;
    const std::string out = RunClient({"nested", "gw", "24"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("PASS"), std::string::npos) << out;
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

TEST_F(RpcTest, AFloodOfUnfinishedCallsStaysWithinTheConnectionsMemoryBound) {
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
    std::string log;
    for (const auto& e : eventlog::ReadEntries(File("events.log")))
        log += e.text + "\n";
    EXPECT_NE(log.find("refused a connection of uid"), std::string::npos) << log;
    EXPECT_NE(log.find("sent no first message in time"), std::string::npos) << log;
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
