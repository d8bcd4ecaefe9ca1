// A gateway stand-in for the client interface tests: serves KOV_Service.Broker.1 and
// KOV_Service.Admin.1 over the remote-object layer, with the recording book, table and
// service module. Arguments: the registry key of its endpoints, the recorder's file, and
// optionally the file of a data log: connection 0 is then the real trading connection.
// Prints "ready <tls port> <plain port>" and serves until SIGTERM (at most ten minutes).
#include "gateway/remote/remote.h"
#include "gateway/service/broker/class_factories.h"
#include "interfaces/classes.h"
#include "platform/rpc/rpc.h"
#include "platform/text/convert.h"
#include "tests/gateway/service/broker/exchange_table.h"
#include "tests/gateway/service/broker/recording_service.h"

#include <csignal>
#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    using namespace mvr::rpc;
    using namespace mvr4::server;
    if (argc < 3)
        return 2;
    // SIGTERM is taken below; blocked before any thread starts, so every thread inherits it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ServerConfig config;
    if (const HRESULT hr = ReadServerConfig(mvr::text::FromUtf8(argv[1]), config); FAILED(hr)) {
        std::fprintf(stderr, "config: %08X\n", static_cast<unsigned>(hr));
        return 2;
    }
    remote::RegisterRemoteInterfaces();
    test::Recorder recorder(argv[2]);
    test::TableMaker exchange;
    if (argc > 3) {
        exchange = [data_log = std::string(argv[3])](test::RecordingService& service,
                                                     std::shared_ptr<test::RecordingBook> book) {
            return std::make_shared<test::ExchangeTable>(service.ServiceKey(), data_log,
                                                         service.Module(), std::move(book));
        };
    }
    auto service = std::make_shared<test::RecordingService>(recorder, exchange);
    Server server(config);
    DWORD broker_cookie = 0;
    DWORD admin_cookie = 0;
    server.RegisterClassObject(mvr::classes::kBrokerKOV.clsid, MakeBrokerKOVFactory(service),
                               &broker_cookie);
    server.RegisterClassObject(mvr::classes::kAdmin.clsid, MakeAdminFactory(service),
                               &admin_cookie);
    if (const HRESULT hr = server.Start(); FAILED(hr)) {
        std::fprintf(stderr, "start: %08X %s\n", static_cast<unsigned>(hr),
                     server.StartError().c_str());
        return 3;
    }
    server.Resume();
    std::printf("ready %u %u\n", server.TlsPort(), server.PlainPort());
    std::fflush(stdout);
    const timespec limit{600, 0};
    (void)sigtimedwait(&stop, nullptr, &limit);
    server.Stop();
    return 0;
}
