// The service module on a test registry: the graph each start builds (real data log,
// standby link and store; connections faked), what a standby leaves out, failed starts,
// the teardown, the administrators' notices across a restart, and the client classes
// served suspended, resumed and revoked over a real Unix socket.
#include "gateway/remote/remote.h"
#include "gateway/service/class_table.h"
#include "gateway/service/service_module.h"
#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"
#include "interfaces/gateway_errors.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/convert.h"
#include "service_fakes.h"
#include "service_registry.h"
#include "tests/support/binaries.h"
#include "tests/support/free_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>

namespace mvr4::server {
namespace {

using service_test::ConnectionLog;
using service_test::FakeMaker;
using service_test::ServiceRegistry;

// Local date as YYYYMMDD, used to build the expected name of the day's data log.
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// A loaded book knows this machine; a terminated one starts no notification thread.
bool BookLoaded(UserBook& book) {
    return book.IsValidClientMachine(service_test::ClientMachine());
}
// Register is expected to throw once the book has been terminated, and any std::exception counts
// as stopped. A Register that returns means the book is still running.
bool BookStopped(UserBook& book) {
    std::uint8_t user_id = 0;
    try {
        book.Register(nullptr, service_test::ClientMachine(), false, nullptr, nullptr, user_id);
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// Connects from `from` (a loopback address) to the port (tried again while nothing listens
// yet) and waits for the far side to close the line; false when either did not happen in
// time.
bool ConnectAndSeeClosed(std::uint16_t port, std::uint32_t from = INADDR_LOOPBACK) {
    // Retries for up to 20 s, because the listener may not be open yet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // A new socket for each try, since the socket of a failed connect is not reused.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        // The source address is fixed before connecting, so the far side sees `from`. A bind
        // failure will not go away by retrying, so the function gives up at once.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            ::close(fd);
            return false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd one{fd, POLLIN, 0};
        char byte = 0;
        // Counts as closed only if data or a close arrives within 20 s and recv then reads 0 bytes
        // or fails. A byte actually received means the line is still open.
        const bool closed = ::poll(&one, 1, 20000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
        ::close(fd);
        return closed;
    }
    return false;
}

class ServiceModuleTest : public ::testing::Test {
protected:
    // Every test starts as a non-backup server with a 100 MiB data log and Active set in CTCI and
    // TPZ. Tests change these values before calling Initialize.
    void SetUp() override {
        registry_.SetDword(u"BackupServerMode", 0);
        registry_.SetDword(u"DataLogSize", 100);
        registry_.SetDword(u"Active", 1, registry_.Section(u"CTCI").get());
        registry_.SetDword(u"Active", 1, registry_.Section(u"TPZ").get());
    }
    // A run the test left started is terminated before the module is destroyed.
    void TearDown() override {
        if (module_)
            module_->Terminate();
        module_.reset();
    }

    // The connection maker ignores the services it is handed and returns fakes that record into
    // log_ with the given answers. access_ lets tests see what the module publishes. Each call
    // replaces any earlier module.
    KOV_ServiceModule& Module(std::array<HRESULT, 3> answers = {}) {
        ServiceOptions options;
        options.connection_maker = [this, answers](GatewayConnectionServices) {
            return FakeMaker(log_, answers);
        };
        options.access = &access_;
        module_ = std::make_unique<KOV_ServiceModule>(std::move(options));
        EXPECT_FALSE(module_->Init());
        return *module_;
    }
    // Filters the log by operation suffix; for example "Initialize" keeps "0:Initialize".
    std::vector<std::string> ConnectionCalls(const std::string& what) {
        std::vector<std::string> out;
        for (const auto& call : log_.Calls()) {
            if (call.ends_with(what))
                out.push_back(call);
        }
        return out;
    }
    // A primary whose standby is to call from 127.0.0.2 at `port`.
    KOV_ServiceModule& Primary(std::uint16_t port) {
        registry_.SetDword(u"BackupServerMode", 1);
        const auto link = registry_.Section(u"private");
        registry_.SetString(u"BackupServerAddress", u"127.0.0.1", link.get());
        registry_.SetString(u"BackupClientAddress", u"127.0.0.2", link.get());
        // Client and server use the same port.
        registry_.SetDword(u"BackupServerPort", port, link.get());
        registry_.SetDword(u"BackupClientPort", port, link.get());
        return Module();
    }
    // Serves the client classes on a Unix socket that the client settings name "gw".
    void Serve(KOV_ServiceModule& module) {
        // The socket lives in the temporary directory. Its path is written under the client
        // servers key as "gw", the name Activate passes as the server.
        remote::RegisterRemoteInterfaces();
        mvr::rpc::ServerConfig config;
        config.socket_path = dir_.File("gw.sock");
        module.Serve(std::make_unique<mvr::rpc::Server>(config),
                     GatewayClassObjects(module.ClientView()));
        const mvr::registry::UniqueKey client(service_test::CreateKey(
            HKEY_LOCAL_MACHINE, std::u16string(mvr::rpc::kClientServersKey) + u"\\gw"));
        registry_.SetString(u"SocketPath", mvr::text::FromUtf8(config.socket_path), client.get());
    }
    // Asks for one interface from server "gw". When out is null, any interface that came back is
    // released; otherwise it is adopted into out. The CoCreateInstanceEx result is returned either
    // way.
    static HRESULT Activate(const CLSID& clsid, const IID& iid, mvr::ComPtr<IUnknown>* out) {
        std::u16string name = u"gw";
        COSERVERINFO info;
        info.pwszName = name.data();
        MULTI_QI qi;
        qi.pIID = &iid;
        const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        if (out)
            *out = mvr::ComPtr<IUnknown>::Adopt(qi.pItf);
        else if (qi.pItf)
            qi.pItf->Release();
        return hr;
    }
    // An administrator object of the served, resumed classes.
    mvr::ComPtr<IAdmin> ServeAndActivateAdmin(KOV_ServiceModule& module) {
        Serve(module);
        EXPECT_EQ(module.RegisterClassObjects(), S_OK);
        EXPECT_EQ(module.ResumeClassObjects(), S_OK);
        mvr::ComPtr<IUnknown> unknown;
        EXPECT_EQ(Activate(mvr::classes::kAdmin.clsid, IAdmin::iid, &unknown), S_OK);
        IAdmin* admin = nullptr;
        if (unknown)
            unknown->QueryInterface(IAdmin::iid, reinterpret_cast<void**>(&admin));
        return mvr::ComPtr<IAdmin>::Adopt(admin);
    }
    bool Logged(std::string_view text) const { return CountLogged(text) > 0; }
    // Reads the whole event log on each call and counts the entries whose text contains the given
    // text.
    std::size_t CountLogged(std::string_view text) const {
        const auto entries = mvr::eventlog::ReadEntries(dir_.EventLog());
        return static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const auto& entry) {
                return entry.text.find(text) != std::string::npos;
            }));
    }

    mvr::test::TempDir dir_{"svcmodule", mvr::test::TempEnv::RegistryAndEventLog};
    ServiceRegistry registry_{dir_};
    ConnectionLog log_;
    ServiceAccess access_;
    // Declared last so it is destroyed before access_, log_ and the registry it was built on.
    std::unique_ptr<KOV_ServiceModule> module_;
};

// The data log is named MVR__<date>.log in the configured directory and is sized at DataLogSize
// MiB, 100 × 1048576 = 104857600 bytes. Only connections 0 and 2 are initialised, and that happens
// after the book is loaded.
TEST_F(ServiceModuleTest, AStartBuildsTheGraphAndInitialisesBookThenConnections) {
    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() / ("MVR__" + Today() + ".log")));
    EXPECT_EQ(std::filesystem::file_size(dir_.Path() / ("MVR__" + Today() + ".log")),
              100u * 1048576u);
    EXPECT_FALSE(module.Graph().backup);
    EXPECT_FALSE(module.Graph().serial);
    EXPECT_TRUE(BookLoaded(*module.Graph().book));
    EXPECT_EQ(ConnectionCalls("Initialize"),
              (std::vector<std::string>{"0:Initialize", "2:Initialize"}));
    EXPECT_EQ(access_.GetConnectivity().lock(), module.Graph().connectivity);
    EXPECT_EQ(access_.Control(), &module);
    EXPECT_EQ(access_.Control()->DataLogDirectory(), dir_.Path().string() + "/");
}

// A standby still builds the backup link, the book and the table, but loads no book and
// initialises no connection.
TEST_F(ServiceModuleTest, AStandbyInitialisesNeitherBookNorConnections) {
    registry_.SetDword(u"BackupServerMode", 2);
    const auto link = registry_.Section(u"private");
    registry_.SetString(u"BackupServerAddress", u"127.0.0.1", link.get());
    registry_.SetDword(u"BackupServerPort", 1, link.get());
    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    EXPECT_EQ(module.Mode(), BackupMode::standby);
    ASSERT_TRUE(module.Graph().backup);
    ASSERT_TRUE(module.Graph().book);
    ASSERT_TRUE(module.Graph().connectivity);
    EXPECT_FALSE(BookLoaded(*module.Graph().book));
    EXPECT_TRUE(ConnectionCalls("Initialize").empty());
    // Its stop terminates them all the same.
    EXPECT_EQ(module.Terminate(), S_OK);
    EXPECT_EQ(ConnectionCalls("Terminate").size(), 2u);
}

// The references are weak, so their expiry shows that the old book and table were released.
// Serial, written between the runs, takes effect because each start reads its settings anew.
TEST_F(ServiceModuleTest, ARestartReplacesTheGraphAndOldReferencesExpire) {
    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    const auto old_book = module.GetUserBook();
    const auto old_table = module.GetConnectivity();
    ASSERT_EQ(module.Terminate(), S_OK);
    registry_.SetDword(u"Serial", 1);
    ASSERT_EQ(module.Initialize(), S_OK);
    EXPECT_TRUE(old_book.expired());
    EXPECT_TRUE(old_table.expired());
    EXPECT_FALSE(module.GetConnectivity().expired());
    EXPECT_TRUE(module.Graph().serial);
}

TEST_F(ServiceModuleTest, AMissingSectionFailsTheStartWithItsName) {
    registry_.DeleteKey(u"VORN");
    auto& module = Module();
    EXPECT_EQ(module.Initialize(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Logged("KOV_ServiceModule::Initialize(): Registry Open Error for \"VORN\" "
                       "section <0x80070002>"));
    // A failed start touches no connection.
    EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(ServiceModuleTest, ADataLogThatCannotBeMadeFailsTheStart) {
    // The directory named here does not exist, so the start cannot create the data log.
    registry_.SetString(u"LogDirectory", mvr::text::FromUtf8(dir_.File("missing/dir")));
    auto& module = Module();
    const HRESULT hr = module.Initialize();
    EXPECT_LT(hr, 0);
    EXPECT_TRUE(Logged("Cannot create the data log"));
    EXPECT_TRUE(log_.Calls().empty());
}

TEST_F(ServiceModuleTest, ALogDirectoryTooLongForTheNameFailsTheStart) {
    // 251 characters of directory leave no room for the data log's file name.
    registry_.SetString(u"LogDirectory", u"/" + std::u16string(250, u'd'));
    auto& module = Module();
    EXPECT_EQ(module.Initialize(), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME));
    EXPECT_TRUE(Logged("is too long"));
}

TEST_F(ServiceModuleTest, AFailedTerminateStepSkipsNoOther) {
    // Connection 2 answers E_ACCESSDENIED to every call. The mode is changed after Init but before
    // Initialize, which reads it. Terminate passes that error on, yet still stops the book,
    // suppresses notices and drops the data log.
    auto& module = Module({S_OK, S_OK, E_ACCESSDENIED});
    registry_.SetDword(u"BackupServerMode", 1);
    ASSERT_EQ(module.Initialize(), E_ACCESSDENIED) << "connection 2 refuses to start";
    EXPECT_EQ(module.Terminate(), E_ACCESSDENIED);
    EXPECT_TRUE(BookStopped(*module.Graph().book));
    EXPECT_TRUE(module.NotificationsSuppressed());
    EXPECT_FALSE(module.Graph().data_log);
    EXPECT_TRUE(Logged("Problem <0x80070005> terminating Connectivity."));
}

// Notices are suppressed from each Terminate until the next successful Initialize.
TEST_F(ServiceModuleTest, AdministratorsAreToldAgainAfterARestart) {
    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    EXPECT_FALSE(module.NotificationsSuppressed());
    ASSERT_EQ(module.Terminate(), S_OK);
    EXPECT_TRUE(module.NotificationsSuppressed());
    ASSERT_EQ(module.Initialize(), S_OK);
    EXPECT_FALSE(module.NotificationsSuppressed());
}

// Client calls read the run's book and table while restarts replace them; every read gets
// a consistent pair or expired references, never a torn one.
TEST_F(ServiceModuleTest, ClientCallsDuringRestartsSeeWholeRunsOrNone) {
    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&] {
            while (!done.load()) {
                // Both references come from one References() snapshot, so a thread either locks a
                // whole run or finds them expired. calls > 0 shows that at least one read found a
                // live table.
                const ServiceReferences refs = access_.References();
                const auto table = refs.connectivity.lock();
                const auto book = refs.book.lock();
                if (table) {
                    EXPECT_EQ(table->IsConnectionOK(1), S_FALSE);
                    calls.fetch_add(1);
                }
                if (book) {
                    EXPECT_EQ(book->BroadcastKOVMessage(u"SRCONKOV"), S_OK);
                }
            }
        });
    }
    for (int restart = 0; restart < 5; ++restart) {
        ASSERT_EQ(module.Terminate(), S_OK);
        ASSERT_EQ(module.Initialize(), S_OK);
    }
    done = true;
    for (auto& client : clients)
        client.join();
    EXPECT_GT(calls.load(), 0);
}

// The algorithmic client named under private\Algo: created by class id from the test
// component, handed a broker object of its slot, it registers from its own thread, trades
// through the connection table and gets the exchange's answer; the stop terminates it.
TEST_F(ServiceModuleTest, AnAlgorithmicClientIsCreatedByClassIdAndTradesThroughItsSlot) {
    // Registers the test component, lets machine ALGOHOST use slot A, and writes the slot's Algo
    // entry with Active, the class id and the file the component writes its lines to.
    ASSERT_EQ(mvr::test::CallExport("libAlgoProbe.so", "DllRegisterServer"), S_OK);
    registry_.SetString(u"ValidClients", service_test::ClientMachine() + u":1;ALGOHOST:A");
    const std::u16string entry_path =
        std::u16string(kServiceKeyPath) + u"\\private\\Algo\\ALGOHOST:A";
    const mvr::registry::UniqueKey entry(service_test::CreateKey(HKEY_LOCAL_MACHINE, entry_path));
    registry_.SetDword(u"Active", 1, entry.get());
    registry_.SetString(u"CLSID", u"{5B1C7E2A-9D34-4F6B-8A21-3C4D5E6F7A81}", entry.get());
    const std::string output = dir_.File("probe.out");
    registry_.SetString(u"Output", mvr::text::FromUtf8(output), entry.get());
    const auto probe_lines = [&] {
        std::ifstream in(output);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };

    auto& module = Module();
    ASSERT_EQ(module.Initialize(), S_OK);
    // Waits for the first four lines the component writes: initialize, the early refused order,
    // register and send.
    ASSERT_TRUE(mvr::test::WaitFor([&] { return probe_lines().size() >= 4; }));
    // The exchange's answer, addressed to the slot's user id.
    module.Graph().book->NotifyBrokersCTCI('A', 0, u"TBalgo order", 7, 0, 0);
    ASSERT_TRUE(mvr::test::WaitFor([&] { return probe_lines().size() >= 5; }));
    // The slot index is 'A' - '0', that is 65 − 48 = 17.
    const SlotSnapshot slot = module.Graph().book->Snapshot('A' - '0');
    EXPECT_TRUE(slot.algorithmic);
    EXPECT_TRUE(slot.broker_registered);
    EXPECT_EQ(slot.account, u"AlgoBroker");
    ASSERT_EQ(module.Terminate(), S_OK);

    const auto lines = probe_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "initialize " + mvr::text::ToUtf8(entry_path));
    EXPECT_NE(lines[1], "early 00000000") << "an order before Register is refused";
    EXPECT_EQ(lines[2], "register 00000000 A");
    EXPECT_EQ(lines[3], "send 00000000 80000007"); // the message id has bit 31 set
    EXPECT_EQ(lines[4], "reply TBalgo order");
    EXPECT_EQ(lines[5], "terminate 0");
    // The order reached connection 0 only.
    EXPECT_EQ(ConnectionCalls("Send"), std::vector<std::string>{"0:Send"});
}

// Anyone who reaches a primary's standby port can be refused there again and again: each
// refusal closes the line, and only a few of them a minute reach the event log (and the
// administrators).
TEST_F(ServiceModuleTest, StrangersAtTheStandbyPortAreReportedAFewTimesAMinute) {
    const std::uint16_t port = mvr::test::FreePort();
    ASSERT_NE(port, 0);
    auto& module = Primary(port);
    ASSERT_EQ(module.Initialize(), S_OK);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(ConnectAndSeeClosed(port)) << i;
    EXPECT_EQ(CountLogged("not the configured standby"), 3u);
}

// A stranger who calls the standby port from ever new addresses fills only the table of his
// own kind of refusal: a security alert raised meanwhile still reaches the event log and
// the administrators.
TEST_F(ServiceModuleTest, StrangersFromManyAddressesNeverSilenceASecurityAlert) {
    const std::uint16_t port = mvr::test::FreePort();
    ASSERT_NE(port, 0);
    auto& module = Primary(port);
    ASSERT_EQ(module.Initialize(), S_OK);
    constexpr std::uint32_t kStrangers = 300;
    for (std::uint32_t i = 0; i < kStrangers; ++i)
        ASSERT_TRUE(ConnectAndSeeClosed(port, (127u << 24) + (1u << 8) + 1 + i)) << i;
    EXPECT_LT(CountLogged("not the configured standby"), 30u);

    auto admin = ServeAndActivateAdmin(module);
    ASSERT_TRUE(admin);
    const mvr::Bstr user(u"Real Admin");
    const mvr::Bstr domain(u"REALDOM");
    const mvr::Bstr machine(service_test::ClientMachine());
    SHORT id = -1;
    // A user outside the admin group is refused. That refusal must appear exactly once as an ERROR
    // entry with the alert text, even after the flood of strangers.
    EXPECT_EQ(admin->Register(user.Get(), domain.Get(), machine.Get(), nullptr, &id),
              KOV_E_NOT_IN_GROUP);
    const auto entries = mvr::eventlog::ReadEntries(dir_.EventLog());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& entry) {
                                return entry.type == "ERROR" &&
                                       entry.text.find("THE SYSTEM IS UNDER ATTACK (User is not "
                                                       "in admin group)") != std::string::npos;
                            }),
              1);
}

// The two client classes over a real socket: refused while suspended, served once
// resumed, gone once revoked.
TEST_F(ServiceModuleTest, ClassObjectsAreSuspendedResumedAndRevoked) {
    auto& module = Module();
    Serve(module);
    const auto activate = Activate;

    // Registered but not yet resumed: activation is refused with CO_E_SERVER_EXEC_FAILURE.
    ASSERT_EQ(module.RegisterClassObjects(), S_OK);
    EXPECT_EQ(activate(mvr::classes::kBrokerKOV.clsid, IBrokerKOV::iid, nullptr),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(module.ResumeClassObjects(), S_OK);
    {
        mvr::ComPtr<IUnknown> admin;
        EXPECT_EQ(activate(mvr::classes::kAdmin.clsid, IAdmin::iid, &admin), S_OK);
        EXPECT_TRUE(admin);
        EXPECT_EQ(activate(mvr::classes::kBrokerKOV.clsid, IBrokerKOV::iid, nullptr), S_OK);
    }
    ASSERT_EQ(module.RevokeClassObjects(), S_OK);
    // After the revoke, any failure code is accepted.
    EXPECT_LT(activate(mvr::classes::kBrokerKOV.clsid, IBrokerKOV::iid, nullptr), 0);
}

} // namespace
} // namespace mvr4::server
