// End to end: connection 0 of the gateway, with its worker, flow control, real data log
// and session, over the real transport created by class id, against the fake exchange on
// loopback. The clock moves by hand, so the worker's ticks come when the test says; the
// client book keeps what the connection tells it.
#include "gateway/session/connection_kinds.h"
#include "interfaces/exchange_kind.h"
#include "platform/registry/registry.h"
#include "tcp_fixture.h"
#include "tests/gateway/session/connection_fakes.h"
#include "tests/gateway/session/session_fakes.h"

#include <functional>
#include <thread>

namespace mvr4::server::rare::testing {
namespace {

using connection_test::FakeClientBook;
using connection_test::FakeClock;
using mvr::peers::ExchangeControl;
using mvr::peers::SessionFrame;

constexpr int kFirm = 4444;
constexpr char kServer = '3';

// An order of kind MB, 40 characters.
std::u16string Order(char16_t mark) {
    std::u16string text = u"MB";
    text.push_back(mark);
    text.resize(40, u'o');
    return text;
}

// The exchange's answer to an order of this server, completing it ('C' at 222).
std::string Reply(char mark) {
    std::string text(230, 'r');
    text.replace(0, 2, "TB");
    text[4] = kServer;
    text[5] = 'A';
    text[6] = mark;
    text[222] = 'C';
    return text;
}

// Polls `done` until it holds or the generous bound passes; for state the test can only
// look at, not wait on.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSinkWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ConnectionOverTcpTest : public TransportFixture {
protected:
    void SetUp() override {
        TransportFixture::SetUp();
        transport_.Reset(); // the connection's session makes its own
        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service"));
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"FirmID", kFirm), ERROR_SUCCESS);
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"ServerID", kServer - '0'),
                  ERROR_SUCCESS);
        for (const char16_t* name : {u"CTCI", u"VORN", u"TPZ"}) {
            const mvr::registry::UniqueKey section(CreateKey(root_.get(), name));
            mvr::registry::UniqueKey(CreateKey(section.get(), u"private"));
            SetString(section.get(), u"CommsLoginPassword", u"s3cret");
        }
        const mvr::registry::UniqueKey ctci(CreateKey(root_.get(), u"CTCI"));
        SetString(ctci.get(), u"LocalIPAddress", u"127.0.0.1");
        SetString(ctci.get(), u"LocalDataPortNumber", PortText(data_port_));
        SetString(ctci.get(), u"LocalControlPortNumber", PortText(mvr::peers::FreePort()));
        SetString(ctci.get(), u"RemoteIPAddress", u"127.0.0.1");
        SetString(ctci.get(), u"RemoteHostname", u"");
        SetString(ctci.get(), u"RemoteControlPortNumber", PortText(exchange_.ControlPort()));
        const mvr::registry::UniqueKey limits(CreateKey(ctci.get(), u"private"));
        ASSERT_EQ(mvr::registry::SetDWORDValue(limits.get(), u"MaxOutstandingMessages", 9),
                  ERROR_SUCCESS);

        ASSERT_NO_FATAL_FAILURE(StartConnection());
    }
    void TearDown() override {
        StopConnection();
        root_.reset();
        TransportFixture::TearDown();
    }

    // A connection on the data log in the test's directory, which a restart finds again.
    void StartConnection() {
        clock_ = std::make_shared<FakeClock>(5'000'000); // it refers to its worker's events
        log_ = std::make_shared<DataLog>((dir_ / "data.log").string(), 1 << 20);
        store_ = std::make_shared<GatewayStore>(log_);
        GatewayConnectionServices services;
        services.session.reporter = reporter_;
        services.session.stop_service = [] {};
        // create_transport stays the gateway's own: CoCreateInstance by class id.
        services.client_book = [book = book_] { return std::weak_ptr<IClientBook>(book); };
        services.clock = clock_;
        connection_ = std::make_unique<KOV_Connection>(store_, root_.get(), std::move(services));
        ASSERT_EQ(connection_->Initialize(), S_OK) << reporter_->All();
        ASSERT_TRUE(clock_->Settle());
    }
    void StopConnection() {
        if (connection_)
            connection_->Terminate();
        connection_.reset(); // before the transport's library goes
        store_.reset();
        log_.reset();
    }

    static HKEY CreateKey(HKEY parent, const char16_t* name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    static void SetString(HKEY key, const char16_t* name, std::u16string_view value) {
        ASSERT_EQ(mvr::registry::SetStringValue(key, name, value), ERROR_SUCCESS);
    }

    // Asked for, the session is opened on the second tick of the worker.
    void ConnectAndLogIn(std::uint32_t exchange_last) {
        ASSERT_EQ(connection_->Connect(-1, nullptr), S_OK);
        clock_->Ticks(2);
        ASSERT_NO_FATAL_FAILURE(ExchangeLogsIn(exchange_last));
    }

    // The exchange takes the line the connection opened, answers its LOGIN and says it
    // last received `exchange_last`.
    void ExchangeLogsIn(std::uint32_t exchange_last) {
        ASSERT_TRUE(exchange_.AcceptControl()) << reporter_->All();
        ASSERT_TRUE(exchange_.ConnectData(data_port_));
        const auto login = exchange_.ReadControl();
        ASSERT_TRUE(login) << reporter_->All();
        EXPECT_EQ(mvr::peers::ControlCode(*login), mvr::peers::kLogin);
        EXPECT_EQ(login->substr(11, 8), "s3cret  ");
        ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 510, kFirm)));
        char last[9];
        std::snprintf(last, sizeof last, "%08u", exchange_last);
        ASSERT_TRUE(exchange_.SendControl(ExchangeControl(control_++, 508, kFirm, last)));
    }
    // The session's request for the exchange's last received number, which ends the
    // synchronisation; the connection is then usable.
    void ExpectSynchronised() {
        const auto request = exchange_.ReadControl();
        ASSERT_TRUE(request) << reporter_->All();
        EXPECT_EQ(mvr::peers::ControlCode(*request), mvr::peers::kLastReceivedRequest);
        ASSERT_TRUE(Eventually([&] { return connection_->IsConnectionOK() == S_OK; }))
            << reporter_->All();
    }

    struct Sent {
        HRESULT hr;
        std::uint32_t message_id;
        std::uint32_t sequence;
        std::string frame; // as the exchange read it
    };
    Sent SendOrder(char16_t mark) {
        Sent sent{};
        std::u16string text = Order(mark);
        std::uint64_t transmitted = 0;
        sent.hr =
            connection_->SendCTCIMessage('A', text, 7, sent.message_id, sent.sequence, transmitted);
        if (SUCCEEDED(sent.hr))
            sent.frame = exchange_.ReadData().value_or("");
        return sent;
    }

    std::vector<connection_test::BrokerCall> BrokersWhenAtLeast(std::size_t count) {
        EXPECT_TRUE(Eventually([&] { return book_->Brokers().size() >= count; }))
            << reporter_->All();
        return book_->Brokers();
    }

    std::shared_ptr<session_test::CapturingReporter> reporter_ =
        std::make_shared<session_test::CapturingReporter>();
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<FakeClientBook> book_ = std::make_shared<FakeClientBook>();
    mvr::registry::UniqueKey root_;
    std::shared_ptr<DataLog> log_;
    std::shared_ptr<GatewayStore> store_;
    std::unique_ptr<GatewayConnection> connection_;
    int control_ = 1;
};

TEST_F(ConnectionOverTcpTest, TradesThenReconnectsAndResendsWhatTheExchangeLost) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(0));
    ASSERT_NO_FATAL_FAILURE(ExpectSynchronised());

    // Two orders go out numbered on the session, stored in the data log.
    const Sent first = SendOrder(u'1');
    const Sent second = SendOrder(u'2');
    ASSERT_EQ(first.hr, S_OK) << reporter_->All();
    ASSERT_EQ(second.hr, S_OK) << reporter_->All();
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_NE(first.message_id, 0xFFFFFFFFu);
    EXPECT_NE(second.message_id, first.message_id);
    ASSERT_GE(second.frame.size(), 17u);
    EXPECT_EQ(first.frame.substr(4, 13), " 000000014444");
    EXPECT_EQ(second.frame.substr(4, 13), " 000000024444");
    EXPECT_EQ(second.frame.substr(17, 3), "MB2");

    // The exchange answers the first; the reply reaches the broker who sent it.
    ASSERT_TRUE(exchange_.SendData(SessionFrame(1, kFirm, Reply('1'))));
    auto brokers = BrokersWhenAtLeast(1);
    ASSERT_EQ(brokers.size(), 1u);
    EXPECT_EQ(brokers[0].user_id, 'A');
    EXPECT_EQ(brokers[0].text, Reply('1'));
    EXPECT_EQ(brokers[0].reference, 1u);

    // The exchange drops the line. The connection reports it, opens a new line at once
    // with a new transport, and the exchange, which kept only the first order, gets the
    // second again marked as resent, before the synchronisation ends.
    exchange_.Control().Reset();
    exchange_.Data().Reset();
    ASSERT_TRUE(Eventually([&] { return !book_->Errors().empty(); })) << reporter_->All();
    ASSERT_NO_FATAL_FAILURE(ExchangeLogsIn(1));
    const auto resent = exchange_.ReadData();
    ASSERT_TRUE(resent) << reporter_->All();
    EXPECT_EQ(resent->substr(4, 9), "Y00000002");
    EXPECT_EQ(resent->substr(13), second.frame.substr(13));
    ASSERT_NO_FATAL_FAILURE(ExpectSynchronised());

    // The new line carries on where the old one stopped, both ways.
    const Sent third = SendOrder(u'3');
    ASSERT_EQ(third.hr, S_OK) << reporter_->All();
    EXPECT_EQ(third.sequence, 3u);
    EXPECT_EQ(third.frame.substr(4, 9), " 00000003");
    ASSERT_TRUE(exchange_.SendData(SessionFrame(2, kFirm, Reply('2'))));
    brokers = BrokersWhenAtLeast(2);
    ASSERT_EQ(brokers.size(), 2u);
    EXPECT_EQ(brokers[1].text, Reply('2'));
    EXPECT_EQ(brokers[1].reference, 2u);

    // One lost line, one report to the administrators; the session is usable again.
    EXPECT_EQ(book_->Errors().size(), 1u) << reporter_->All();
    EXPECT_EQ(connection_->IsConnectionOK(), S_OK) << reporter_->All();

    // Each order is in the data log once, the resend adding none; both replies too.
    std::vector<std::uint32_t> orders;
    std::vector<std::uint32_t> replies;
    for (const auto& record : *log_) {
        if (record.Type() == EXCHANGE_KIND_MB)
            orders.push_back(record.Reference());
        if (record.Text().starts_with("TB"))
            replies.push_back(record.Reference());
    }
    EXPECT_EQ(orders, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(replies, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ConnectionOverTcpTest, ARestartedGatewayResendsFromItsDataLog) {
    ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(0));
    ASSERT_NO_FATAL_FAILURE(ExpectSynchronised());
    const Sent first = SendOrder(u'1');
    const Sent second = SendOrder(u'2');
    ASSERT_EQ(first.hr, S_OK) << reporter_->All();
    ASSERT_EQ(second.hr, S_OK) << reporter_->All();
    ASSERT_TRUE(exchange_.SendData(SessionFrame(1, kFirm, Reply('1'))));
    ASSERT_EQ(BrokersWhenAtLeast(1).size(), 1u);

    // The gateway stops and starts again on the same data log; the exchange kept only the
    // first order. The second comes back from the log, marked as resent, and both sides
    // go on numbering where they stopped.
    StopConnection();
    ASSERT_NO_FATAL_FAILURE(StartConnection());
    ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(1));
    const auto resent = exchange_.ReadData();
    ASSERT_TRUE(resent) << reporter_->All();
    EXPECT_EQ(resent->substr(4, 9), "Y00000002");
    EXPECT_EQ(resent->substr(13), second.frame.substr(13));
    ASSERT_NO_FATAL_FAILURE(ExpectSynchronised());

    const Sent third = SendOrder(u'3');
    ASSERT_EQ(third.hr, S_OK) << reporter_->All();
    EXPECT_EQ(third.sequence, 3u);
    ASSERT_TRUE(exchange_.SendData(SessionFrame(2, kFirm, Reply('2'))));
    const auto brokers = BrokersWhenAtLeast(2);
    ASSERT_EQ(brokers.size(), 2u);
    EXPECT_EQ(brokers[1].reference, 2u);
}

// An exchange that takes the control line but never connects the data line back, and then
// one that connects it but never answers the login: at each next attempt the gateway's
// warnings (its event log) say why the line did not come up.
TEST_F(ConnectionOverTcpTest, WhyTheLineNeverCameUpIsInTheWarnings) {
    ASSERT_EQ(connection_->Connect(-1, nullptr), S_OK);
    clock_->Ticks(2);
    ASSERT_TRUE(exchange_.AcceptControl()) << reporter_->All();
    // The exchange has the line before the transport's thread sees it connected; the clock
    // outruns that thread, so the timeout must wait until the transport waits for the data
    // line (which its trace tells), or it finds a line still connecting.
    ASSERT_TRUE(Eventually([&] {
        return reporter_->Count("[DataEvents = FD_ACCEPT | FD_CLOSE]") >= 1;
    })) << reporter_->All();
    clock_->Ticks(30); // AutoConnectTimeout: the next attempt closes the line
    ASSERT_TRUE(Eventually([&] {
        return reporter_->Count("The exchange did not connect the data line") >= 1;
    })) << reporter_->All();

    exchange_.Control().Close();
    ASSERT_TRUE(exchange_.AcceptControl()) << reporter_->All();
    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    ASSERT_TRUE(exchange_.ReadControl()); // the login, left unanswered
    clock_->Ticks(30);
    ASSERT_TRUE(Eventually([&] {
        return reporter_->Count("The exchange sent nothing on the control line") >= 1;
    })) << reporter_->All();
    for (const auto& r : reporter_->Reports()) {
        if (r.text.find("The exchange") != std::string::npos) {
            EXPECT_EQ(r.kind, 'W') << r.text;
        }
    }
}

} // namespace
} // namespace mvr4::server::rare::testing
