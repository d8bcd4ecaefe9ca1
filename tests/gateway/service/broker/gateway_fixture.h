#pragma once
// Runs the gateway stand-in (broker_test_server) in its own process with a registry and
// event log of the test's own, and reaches it as a client over the Unix socket, TLS (a
// throw-away CA, a client certificate for this user issued for the machine
// "client.test") or plain TCP.
#include "tests/support/background_process.h"
#include "tests/support/temp_dir.h"

#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "interfaces/monitor.h"
#include "interfaces/report.h"
#include "platform/com/errorinfo.h"
#include "platform/eventlog/eventlog.h"
#include "platform/rpc/rpc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mvr4::server::test {

enum class Endpoint { unix_socket, tls, plain };

std::string UserName();
std::string PrimaryGroup();
// This machine's short name (what a client on it names itself).
std::string ShortMachineName();

// The callbacks a test client hands over: every call is kept.
class ClientSink final : public mvr::ComObject<ClientSink, IReport, IMonitor> {
public:
    HRESULT NewCTCIMessage(LONG connection, BSTR text, ULONG id, ULONGLONG, ULONGLONG) override;
    HRESULT NewKOVMessage(BSTR text) override;
    HRESULT NewCCMMessage(LONG, BSTR, LONG, ULONGLONG) override { return S_OK; }
    HRESULT NewDataMessage(LONG, BSTR, ULONG, VARIANT_BOOL, ULONGLONG, ULONGLONG) override {
        return S_OK;
    }
    HRESULT NewUser(BSTR, LONG) override { return S_OK; }
    HRESULT NewKOVError(BSTR, HRESULT) override { return S_OK; }

    // Waits (bounded) until a call has brought `text`.
    bool Await(const std::string& text);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
};

// A failed call's error information as the client reads it.
struct ErrorText {
    std::string source;
    std::string description;
    IID iid{};
};
ErrorText TakeError();

class GatewayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void TearDown() override;

    // Values of the service key (Software\ZARIX\KOV_Service).
    void SetServiceText(const std::u16string& name, const std::string& text);
    void SetServiceNumber(const std::u16string& name, DWORD value);
    std::string ServiceText(const std::u16string& name);
    DWORD ServiceNumber(const std::u16string& name);

    // The configuration most tests use: this machine as slot '1', its gateway-trader label
    // as '2', another machine as '3', client.test as '4' and its label as '5'; both groups
    // this user's primary group in the domain of `endpoint`.
    void ConfigureClients(Endpoint endpoint);

    // With `data_log`, connection 0 is the real trading connection logging there.
    void StartGateway(Endpoint endpoint, const std::string& data_log = {});
    mvr::ComPtr<IBrokerKOV> Broker(HRESULT* result = nullptr);
    mvr::ComPtr<IAdmin> Admin(HRESULT* result = nullptr);

    std::vector<std::string> Recorded();
    bool AwaitRecorded(const std::string& line);
    std::vector<mvr::eventlog::Entry> Events();
    // Events of `type` whose text contains `part`.
    std::size_t CountEvents(const std::string& type, const std::string& part);

    mvr::test::TempDir dir_{"mvr-broker", mvr::test::TempEnv::RegistryAndEventLog};
    std::unique_ptr<mvr::test::BackgroundProcess> gateway_;
    std::string domain_;
};

std::string Hex(HRESULT hr);

// An object of `clsid` from the server the client settings name "gw".
template <class T> mvr::ComPtr<T> ActivateOnGw(const CLSID& clsid, HRESULT* result = nullptr) {
    std::u16string server = u"gw";
    COSERVERINFO info;
    info.pwszName = server.data();
    MULTI_QI qi;
    qi.pIID = &T::iid;
    const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
    if (result)
        *result = hr;
    return mvr::ComPtr<T>::Adopt(static_cast<T*>(qi.pItf));
}

// A registration with this user's names and an optional sink (null: none).
HRESULT RegisterBroker(IBrokerKOV& broker, const std::string& machine, ClientSink* sink,
                       SHORT* user_id = nullptr);
HRESULT RegisterAdmin(IAdmin& admin, const std::string& machine, ClientSink* sink,
                      SHORT* user_id = nullptr);
// An admin command's answer text ("" for none) and result.
std::pair<HRESULT, std::string> Command(IAdmin& admin, const std::u16string& command);

} // namespace mvr4::server::test
