// A broker's order through the client interface classes and the gateway's real trading
// connection to the fake exchange, and the exchange's answer back through the broker's
// callback, over the Unix socket and TLS.
#include "tests/gateway/service/broker/gateway_fixture.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/gateway/service/broker/recording_service.h"
#include "tests/peers/exchange/fake_exchange.h"
#include "tests/support/binaries.h"

namespace mvr4::server::test {
namespace {

// kFirm is written to the service's FirmID setting and sent in the exchange's control and session
// frames, so both sides agree on the firm. It is also the trailing "4444" in the expected order
// frame.
constexpr DWORD kFirm = 4444;
// Kept as a character so Reply can place it straight into the answer text; SetUp subtracts '0' to
// store the number 3 as ServerID.
constexpr char kServer = '3';

// Registry strings here are UTF-16, so a port such as 40123 is formatted as "40123" and then
// widened.
std::u16string PortText(std::uint16_t port) {
    return mvr::text::FromUtf8(std::to_string(port));
}

// The exchange's answer to an order of this server for broker `user`.
std::string Reply(char user) {
    // Only the characters at 0–1, 4, 5 and 222 are set; the rest stay 'r', so the whole
    // 230-character string can be compared verbatim when it returns through the callback.
    std::string text(230, 'r');
    text.replace(0, 2, "TB");
    text[4] = kServer;
    text[5] = user;
    text[222] = 'C';
    return text;
}

class ExchangeOrderTest : public GatewayTest, public ::testing::WithParamInterface<Endpoint> {
protected:
    // Every setting is written before StartGateway, so all of them are in place when the gateway
    // starts.
    void SetUp() override {
        ASSERT_EQ(mvr::test::CallExport("libKOV_RARE.so", "DllRegisterServer"), S_OK);
        ConfigureClients(GetParam());
        SetServiceNumber(u"FirmID", kFirm);
        SetServiceNumber(u"ServerID", kServer - '0');
        // Each section gets a password and an empty "\private" subkey; an empty name makes Set
        // create the key only.
        for (const char16_t* name : {u"CTCI", u"VORN", u"TPZ"}) {
            Set(name, u"CommsLoginPassword", u"s3cret");
            Set(std::u16string(name) + u"\\private", {}, {});
        }
        Set(u"CTCI", u"LocalIPAddress", u"127.0.0.1");
        // data_port_ is picked once per fixture so that the gateway is told it here and LogIn
        // later has the exchange connect to the same port.
        Set(u"CTCI", u"LocalDataPortNumber", PortText(data_port_));
        Set(u"CTCI", u"LocalControlPortNumber", PortText(mvr::peers::FreePort()));
        Set(u"CTCI", u"RemoteIPAddress", u"127.0.0.1");
        Set(u"CTCI", u"RemoteHostname", u"");
        Set(u"CTCI", u"RemoteControlPortNumber", PortText(exchange_.ControlPort()));
        // The CTCI "\private" subkey already exists from the loop above; this adds a number value
        // to it.
        SetNumber(u"CTCI\\private", u"AutoConnect", 1);
        StartGateway(GetParam(), dir_.File("data.log"));
    }

    // Creates or opens the key under kServiceKey and writes a string only when name is non-empty.
    // UniqueKey closes the handle on every exit, including the early return of a failed ASSERT_EQ.
    void Set(const std::u16string& section, const std::u16string& name,
             const std::u16string& text) {
        HKEY raw = nullptr;
        const std::u16string path = std::u16string(kServiceKey) + u"\\" + section;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &raw, nullptr),
                  ERROR_SUCCESS);
        mvr::registry::UniqueKey owner(raw);
        if (!name.empty()) {
            ASSERT_EQ(mvr::registry::SetStringValue(raw, name.c_str(), text), ERROR_SUCCESS);
        }
    }
    // Like Set, but it always writes a DWORD value.
    void SetNumber(const std::u16string& section, const std::u16string& name, DWORD value) {
        HKEY raw = nullptr;
        const std::u16string path = std::u16string(kServiceKey) + u"\\" + section;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &raw, nullptr),
                  ERROR_SUCCESS);
        mvr::registry::UniqueKey owner(raw);
        ASSERT_EQ(mvr::registry::SetDWORDValue(raw, name.c_str(), value), ERROR_SUCCESS);
    }

    // The exchange's side of the login of connection 0.
    void LogIn() {
        // The timeouts are in milliseconds: up to 60 s to accept and 30 s for each read below.
        ASSERT_TRUE(exchange_.AcceptControl(60000));
        // The exchange dials the gateway's data port, the opposite direction to the control link.
        ASSERT_TRUE(exchange_.ConnectData(data_port_));
        const auto login = exchange_.ReadControl(30000);
        ASSERT_TRUE(login);
        EXPECT_EQ(mvr::peers::ControlCode(*login), mvr::peers::kLogin);
        ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 510, kFirm)));
        ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(2, 508, kFirm, "00000000")));
        const auto request = exchange_.ReadControl(30000);
        ASSERT_TRUE(request);
        // The handshake counts as finished only once the gateway answers the two control messages
        // with this request.
        EXPECT_EQ(mvr::peers::ControlCode(*request), mvr::peers::kLastReceivedRequest);
    }

    mvr::peers::FakeExchange exchange_;
    std::uint16_t data_port_ = mvr::peers::FreePort();
};

TEST_P(ExchangeOrderTest, AnOrderReachesTheExchangeAndItsAnswerTheBrokersCallback) {
    // Assertions inside LogIn only return from LogIn, so this stops the test if any of them
    // failed.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    auto broker = Broker();
    ASSERT_TRUE(broker);
    auto sink = ClientSink::Create();
    // The label depends on the endpoint: TLS uses a fixed name, the Unix socket uses the short
    // machine name plus "_sched".
    const std::string label =
        GetParam() == Endpoint::tls ? "client.test_sched" : ShortMachineName() + "_sched";
    SHORT user = 0;
    ASSERT_EQ(RegisterBroker(*broker, label, sink.Get(), &user), S_OK) << TakeError().description;
    ASSERT_TRUE(mvr::test::WaitFor([&] { return broker->IsConnectionOK(0) == S_OK; }))
        << "the session did not become usable";

    // The order is "MB1" padded with 'o' to 40 characters.
    std::u16string order = u"MB1";
    order.resize(40, u'o');
    const mvr::Bstr text(order);
    ULONG id = 0;
    ULONG sequence = 0;
    ULONGLONG sent = 0;
    ASSERT_EQ(broker->NewMessage(0, text.Get(), 7, &id, &sequence, &sent), S_OK)
        << TakeError().description;
    // The first order on a fresh session is expected to get sequence 1 and an id with its high bit
    // set.
    EXPECT_EQ(sequence, 1u);
    EXPECT_NE(id & 0x80000000u, 0u);
    const auto frame = exchange_.ReadData(30000);
    ASSERT_TRUE(frame);
    // The 13 characters from offset 4 hold a space, the sequence 1 as eight digits and kFirm; the
    // order text starts at offset 17.
    EXPECT_EQ(frame->substr(4, 13), " 000000014444");
    EXPECT_EQ(frame->substr(17, 3), "MB1");

    // The reply carries the registered user id, which is how the answer is addressed to this
    // broker.
    const std::string reply = Reply(static_cast<char>(user));
    ASSERT_TRUE(exchange_.SendData(mvr::peers::SessionFrame(1, kFirm, reply)));
    // The sink must record the reply unchanged, between "ctci 0 " and " 1".
    EXPECT_TRUE(sink->Await("ctci 0 " + reply + " 1"));
}

// Each test runs once per endpoint, and the lambda names the instances "UnixSocket" and "Tls".
INSTANTIATE_TEST_SUITE_P(Endpoints, ExchangeOrderTest,
                         ::testing::Values(Endpoint::unix_socket, Endpoint::tls),
                         [](const auto& info) {
                             return info.param == Endpoint::tls ? "Tls" : "UnixSocket";
                         });

} // namespace
} // namespace mvr4::server::test
