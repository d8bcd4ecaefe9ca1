// mvr-fake-exchange as a program: the real KOV_Service logs in to it over the real TCP
// transport, and SIGTERM stops both; and the test itself playing the gateway on loopback,
// sending orders as data frames and reading the reports, refusals and drops back.
#include "gateway/service/service_config.h"
#include "platform/text/convert.h"
#include "tests/gateway/service/service_registry.h"
#include "tests/peers/exchange/exchange_texts.h"
#include "tests/peers/exchange/peer_socket.h"
#include "tests/support/background_process.h"
#include "tests/support/binaries.h"
#include "tests/support/event_log_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>

namespace mvr::peers {
namespace {

using mvr4::server::service_test::ServiceRegistry;

constexpr int kFirm = 4444;
constexpr int kWaitMs = 60000;

// WaitFor's bound three times over: a gateway under the sanitizers on a loaded machine
// takes its time to start.
bool Eventually(const std::function<bool()>& done) {
    for (int round = 0; round < 3; ++round) {
        if (mvr::test::WaitFor(done))
            return true;
    }
    return false;
}

// A loopback listener standing in for the gateway's data port.
class DataListener {
public:
    explicit DataListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                     ::listen(fd_, 4) == 0;
    }
    ~DataListener() { ::close(fd_); }
    DataListener(const DataListener&) = delete;
    DataListener& operator=(const DataListener&) = delete;

    bool Listening() const { return listening_; }
    std::optional<PeerSocket> Accept(int wait_ms = kWaitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1)
            return std::nullopt;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return std::nullopt;
        return PeerSocket(fd);
    }

private:
    int fd_ = -1;
    bool listening_ = false;
};

class ExchangeProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
    }
    void TearDown() override { ::unsetenv("MVR_EVENT_LOG"); }

    // Starts mvr-fake-exchange on any free control port and reads the port it took.
    void StartExchange(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {(mvr::test::BinaryDir() / "mvr-fake-exchange").string(),
                                         "--control-port",
                                         "0",
                                         "--data-port",
                                         std::to_string(data_port_),
                                         "--firm",
                                         std::to_string(kFirm),
                                         "--data-port-wait",
                                         "60000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        exchange_ = std::make_unique<mvr::test::BackgroundProcess>(argv, ExchangeOut());
        ASSERT_TRUE(exchange_->Started());
        ASSERT_TRUE(Eventually([&] { return Said("LISTENING "); })) << Output();
        std::istringstream first(Output());
        std::string word;
        first >> word >> control_port_;
        ASSERT_NE(control_port_, 0) << Output();
    }

    std::filesystem::path ExchangeOut() const { return dir_.Path() / "exchange.out"; }
    std::string Output() const { return mvr::test::ReadAll(ExchangeOut()); }
    bool Said(std::string_view text) const { return Output().find(text) != std::string::npos; }
    int TimesSaid(std::string_view text) const {
        const std::string all = Output();
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    // The test as the gateway: the control line with `first` written on it at once (so the
    // exchange's wait for it never depends on how fast the test runs), the exchange's
    // connection to the data port, and the login with its answers.
    void Connect(std::string_view first = {}) {
        auto control = PeerSocket::ConnectTo(control_port_);
        ASSERT_TRUE(control);
        control_ = std::move(*control);
        ASSERT_TRUE(control_.SendAll(first));
        auto data = data_listener_->Accept();
        ASSERT_TRUE(data) << Output();
        data_ = std::move(*data);
    }
    void LogIn(std::string_view password = "s3cret") {
        std::string login = "0001407" + std::to_string(kFirm) + std::string(password);
        login.resize(31, ' ');
        ASSERT_NO_FATAL_FAILURE(Connect(login));
        const auto accepted = control_.ReadExactly(31, kWaitMs);
        ASSERT_TRUE(accepted) << Output();
        EXPECT_EQ(ControlCode(*accepted), kLoginAccepted);
        const auto last = control_.ReadExactly(31, kWaitMs);
        ASSERT_TRUE(last) << Output();
        EXPECT_EQ(ControlCode(*last), kLastReceived);
        last_received_by_exchange_ = last->substr(11, 8);
    }
    // One data frame from the exchange: header and body.
    std::optional<std::string> ReadFrame() {
        auto header = data_.ReadExactly(4, kWaitMs);
        if (!header)
            return std::nullopt;
        auto body = data_.ReadExactly(std::stoul(header->substr(1)) + 1, kWaitMs);
        if (!body)
            return std::nullopt;
        return *header + *body;
    }

    static std::string NewOrder(std::string_view client_order_id) {
        std::string order = "MB 23AC"
                            "M001"
                            "TRD01"
                            "000042"
                            "XATH"
                            "MNB";
        order.resize(253, ' ');
        order.replace(154, client_order_id.size(), client_order_id);
        return order;
    }

    mvr::test::TempDir dir_{"fakeexchange", mvr::test::TempEnv::RegistryAndEventLog};
    std::uint16_t data_port_ = FreePort();
    std::optional<DataListener> data_listener_; // when the test plays the gateway
    std::unique_ptr<mvr::test::BackgroundProcess> exchange_;
    std::uint16_t control_port_ = 0;
    PeerSocket control_;
    PeerSocket data_;
    std::string last_received_by_exchange_;
};

TEST_F(ExchangeProgram, AnswersEveryOrderInSequenceWithAReportNamingIt) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--password", "s3cret"}));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(last_received_by_exchange_, "00000000");
    ASSERT_TRUE(control_.SendAll(ExchangeControl(2, kLastReceivedRequest, kFirm, "00000000")));

    const std::string orders[] = {"ORD-A", "ORD-B", "ORD-C"};
    std::uint32_t sequence = 0;
    for (const auto& id : orders) {
        ASSERT_TRUE(data_.SendAll(SessionFrame(++sequence, kFirm, NewOrder(id))));
        const auto reply = ReadFrame();
        ASSERT_TRUE(reply) << Output();
        // Blank flag, the exchange's own numbers from 1, our FirmID, an accepted-order
        // report echoing the broker's signature and the client order id, ETX.
        EXPECT_EQ(reply->substr(4, 13),
                  " " + std::string(7, '0') + std::to_string(sequence) + std::to_string(kFirm));
        EXPECT_EQ(reply->substr(17, 6), "TB 23A");
        EXPECT_EQ(reply->substr(17 + 175, id.size()), id);
        EXPECT_EQ(reply->back(), '\x03');
    }
    // Each line follows its send, so the last may still be on its way.
    EXPECT_TRUE(Eventually([&] { return TimesSaid("REPLY seq=") == 3; })) << Output();
    EXPECT_TRUE(Said("LOGIN seq=0001 firm=4444 password=checked")) << Output();
    EXPECT_TRUE(Said("SENT 508 last=00000000"));
    EXPECT_EQ(TimesSaid("ORDER seq="), 3);

    // A frame ahead of sequence is not taken: the exchange asks for the missing one.
    ASSERT_TRUE(data_.SendAll(SessionFrame(6, kFirm, NewOrder("ORD-F"))));
    const auto retransmit = control_.ReadExactly(31, kWaitMs);
    ASSERT_TRUE(retransmit) << Output();
    EXPECT_EQ(ControlCode(*retransmit), 509);
    EXPECT_EQ(retransmit->substr(11, 16), "0000000400000006");

    exchange_->Signal(SIGTERM);
    EXPECT_EQ(exchange_->Wait(std::chrono::seconds(60)), 0) << Output();
    EXPECT_TRUE(control_.WaitClosedByPeer(kWaitMs));
    EXPECT_TRUE(Said("STOPPED"));
}

// An order named by a plan is answered by the plan's texts, each a frame of its own in the
// exchange's sequence, about that order: two fills of 60 and 40 here. The next order, named
// by none, gets its accepted-order report.
TEST_F(ExchangeProgram, AnswersAnOrderNamedByAPlanWithThePlansTexts) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--replies", "ORD-P=TB,TF-part,TF-full"}));
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(control_.SendAll(ExchangeControl(2, kLastReceivedRequest, kFirm, "00000000")));

    std::string order = NewOrder("ORD-P");
    order.replace(71, 12, "000000000120");
    ASSERT_TRUE(data_.SendAll(SessionFrame(1, kFirm, order)));
    struct Expected {
        std::string code;
        std::string last_qty;
        std::string leaves;
    };
    const Expected texts[] = {{"TB", "", ""},
                              {"TF", "000000000060", "000000000060"},
                              {"TF", "000000000060", "000000000000"}};
    std::uint32_t number = 0;
    for (const auto& expected : texts) {
        const auto frame = ReadFrame();
        ASSERT_TRUE(frame) << Output();
        EXPECT_EQ(frame->substr(5, 8), Digits(++number, 8));
        const std::string text = frame->substr(17, frame->size() - 18);
        EXPECT_EQ(text.substr(0, 6), expected.code + " 23A") << text;
        if (expected.code == "TF") {
            EXPECT_EQ(text.substr(27, 5), "ORD-P");
            EXPECT_EQ(text.substr(148, 12), expected.last_qty);
            EXPECT_EQ(text.substr(107, 12), expected.leaves);
        }
    }
    EXPECT_TRUE(Eventually([&] { return TimesSaid(" kind=TF-") == 2; })) << Output();

    ASSERT_TRUE(data_.SendAll(SessionFrame(2, kFirm, NewOrder("ORD-Q"))));
    const auto plain = ReadFrame();
    ASSERT_TRUE(plain) << Output();
    EXPECT_EQ(plain->substr(5, 8), Digits(4, 8));
    EXPECT_EQ(plain->substr(17, 2), "TB");
}

// A peer that breaks the protocol is refused with a reason, and the next one is served.
TEST_F(ExchangeProgram, RefusesABadPeerAndServesTheNext) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--password", "s3cret"}));
    struct C {
        std::string first;
        std::string said;
    };
    const C cases[] = {
        {std::string(31, 'x'), "REFUSED expected a login (407)"},
        {ExchangeControl(1, kLastReceivedRequest, kFirm, "00000000"),
         "REFUSED expected a login (407)"},
        {ExchangeControl(1, kLogin, 1234, "s3cret"), "REFUSED login of firm 1234"},
        {ExchangeControl(1, kLogin, kFirm, "guess"), "wrong password (511 sent)"},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Connect());
        ASSERT_TRUE(control_.SendAll(c.first));
        EXPECT_TRUE(control_.WaitClosedByPeer(kWaitMs)) << c.said;
        EXPECT_TRUE(Eventually([&] { return Said(c.said); })) << Output();
    }
    // A data frame that is no frame ends that session only.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_TRUE(data_.SendAll("\x01"
                              "9x9garbage"));
    EXPECT_TRUE(data_.WaitClosedByPeer(kWaitMs));
    EXPECT_TRUE(Eventually([&] { return Said("REFUSED not a data frame header"); })) << Output();

    ASSERT_NO_FATAL_FAILURE(LogIn());
    EXPECT_EQ(TimesSaid("LOGIN seq="), 2) << Output();
}

// A peer that stalls, before its login or inside it, is refused once the wait runs out.
TEST_F(ExchangeProgram, RefusesAStalledPeer) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--data-port-wait", "200"}));
    const std::string cases[] = {"", "0001407"};
    for (const auto& sent : cases) {
        ASSERT_NO_FATAL_FAILURE(Connect(sent));
        EXPECT_TRUE(control_.WaitClosedByPeer(kWaitMs)) << sent;
    }
    EXPECT_TRUE(Eventually([&] { return Said("REFUSED no login within 200 ms"); })) << Output();
    EXPECT_TRUE(Eventually([&] { return Said("REFUSED no whole login within 200 ms"); }))
        << Output();
    ASSERT_NO_FATAL_FAILURE(LogIn("any"));
}

// With --drop-after the line goes after that many orders; the gateway reconnects, is
// told the last order the exchange took, and goes on from there.
TEST_F(ExchangeProgram, DropsTheLineAfterNOrdersAndTakesTheGatewayBack) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--drop-after", "2"}));
    ASSERT_NO_FATAL_FAILURE(LogIn("any"));
    for (std::uint32_t n = 1; n <= 2; ++n)
        ASSERT_TRUE(data_.SendAll(SessionFrame(n, kFirm, NewOrder("ORD"))));
    EXPECT_TRUE(control_.WaitClosedByPeer(kWaitMs));
    EXPECT_TRUE(Eventually([&] { return Said("DROP after 2 orders"); })) << Output();

    ASSERT_NO_FATAL_FAILURE(LogIn("any"));
    EXPECT_EQ(last_received_by_exchange_, "00000002");
    // The gateway has seen one of the two reports: the other comes again, flagged.
    ASSERT_TRUE(control_.SendAll(ExchangeControl(3, kLastReceivedRequest, kFirm, "00000001")));
    const auto resent = ReadFrame();
    ASSERT_TRUE(resent) << Output();
    EXPECT_EQ(resent->substr(4, 9), "Y00000002");
    EXPECT_TRUE(Said("password=unchecked"));
}

// With --drop-at the line goes as that order arrives, before it is taken: at the next login
// the exchange names the order before it as its last, and takes it when it comes again.
TEST_F(ExchangeProgram, DropsTheLineAsTheNthOrderArrivesWithoutTakingIt) {
    ASSERT_TRUE(data_listener_.emplace(data_port_).Listening());
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--drop-at", "2"}));
    ASSERT_NO_FATAL_FAILURE(LogIn("any"));
    for (std::uint32_t n = 1; n <= 2; ++n)
        ASSERT_TRUE(data_.SendAll(SessionFrame(n, kFirm, NewOrder("ORD" + std::to_string(n)))));
    EXPECT_TRUE(control_.WaitClosedByPeer(kWaitMs));
    EXPECT_TRUE(Eventually([&] { return Said("DROP at seq=00000002 unread"); })) << Output();

    ASSERT_NO_FATAL_FAILURE(LogIn("any"));
    EXPECT_EQ(last_received_by_exchange_, "00000001");
    ASSERT_TRUE(data_.SendAll(SessionFrame(2, kFirm, NewOrder("ORD2"), true)));
    EXPECT_TRUE(Eventually([&] { return Said("ORDER seq=00000002"); })) << Output();
}

// The real gateway: connection 0 logs in over KOV_RARE and is usable; SIGTERM stops both.
class GatewayAndExchange : public ExchangeProgram {
protected:
    void SetUp() override {
        ExchangeProgram::SetUp();
        ::setenv("MVR_UNIT_DIR", dir_.Path().c_str(), 1);
        ASSERT_EQ(mvr::test::CallExport("libKOV_RARE.so", "DllRegisterServer"), S_OK);
    }

    void Configure() {
        using mvr::text::FromUtf8;
        ServiceRegistry registry(dir_);
        registry.SetDword(u"FirmID", kFirm);
        registry.SetDword(u"ServerID", 3);
        registry.SetDword(u"BackupServerMode", 0);
        const mvr::registry::UniqueKey rpc(
            mvr4::server::service_test::CreateKey(registry.Root(), u"Rpc"));
        registry.SetString(u"SocketPath", FromUtf8(dir_.File("gw.sock")), rpc.get());
        const auto ctci = registry.Section(u"CTCI");
        registry.SetDword(u"Active", 1, ctci.get());
        registry.SetString(u"CommsLoginPassword", u"s3cret", ctci.get());
        registry.SetString(u"LocalIPAddress", u"127.0.0.1", ctci.get());
        registry.SetString(u"LocalDataPortNumber", FromUtf8(std::to_string(data_port_)),
                           ctci.get());
        registry.SetString(u"LocalControlPortNumber", FromUtf8(std::to_string(FreePort())),
                           ctci.get());
        registry.SetString(u"RemoteIPAddress", u"127.0.0.1", ctci.get());
        registry.SetString(u"RemoteHostname", u"", ctci.get());
        registry.SetString(u"RemoteControlPortNumber", FromUtf8(std::to_string(control_port_)),
                           ctci.get());
        registry.SetDword(u"AutoConnect", 1, registry.Section(u"CTCI", true).get());
        for (const auto name : {u"VORN", u"TPZ"})
            registry.SetString(u"CommsLoginPassword", u"s3cret", registry.Section(name).get());
    }

    void StartGateway() {
        gateway_ = std::make_unique<mvr::test::BackgroundProcess>(
            std::vector<std::string>{(mvr::test::BinaryDir() / "KOV_Service").string(), "-Run"},
            dir_.Path() / "gateway.out");
        ASSERT_TRUE(gateway_->Started());
    }

    bool Logged(std::string_view text) const {
        return mvr::test::EventLogHas(dir_.EventLog(), text);
    }
    std::string AllLogged() const { return mvr::test::EventLogText(dir_.EventLog()); }

    std::unique_ptr<mvr::test::BackgroundProcess> gateway_;
};

TEST_F(GatewayAndExchange, ConnectionZeroLogsInAndSigtermStopsBoth) {
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--password", "s3cret"}));
    ASSERT_NO_FATAL_FAILURE(Configure());
    ASSERT_NO_FATAL_FAILURE(StartGateway());

    EXPECT_TRUE(Eventually([&] { return Said("LOGIN seq="); })) << Output() << AllLogged();
    EXPECT_TRUE(Said("LOGIN seq=0001 firm=4444 password=checked")) << Output();
    EXPECT_TRUE(Eventually([&] { return Said("RECEIVED 406 gateway-last=00000000"); })) << Output();
    EXPECT_TRUE(Eventually([&] { return Logged("Connection with COMMS(CID=0) established"); }))
        << AllLogged();
    EXPECT_TRUE(Eventually([&] { return Logged("Service started"); })) << AllLogged();

    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
    EXPECT_TRUE(Logged("Service stopped"));
    EXPECT_TRUE(Eventually([&] { return Said("CLOSED the gateway ended"); })) << Output();
    exchange_->Signal(SIGTERM);
    EXPECT_EQ(exchange_->Wait(std::chrono::seconds(60)), 0) << Output();
    EXPECT_TRUE(Said("STOPPED"));
}

// The gateway going and coming back is a new session on the same listener, told the same
// last number.
TEST_F(GatewayAndExchange, ARestartedGatewayLogsInAgain) {
    ASSERT_NO_FATAL_FAILURE(StartExchange({"--password", "s3cret"}));
    ASSERT_NO_FATAL_FAILURE(Configure());
    for (int run = 1; run <= 2; ++run) {
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        EXPECT_TRUE(Eventually([&] { return TimesSaid("RECEIVED 406") == run; }))
            << Output() << AllLogged();
        gateway_->Signal(SIGTERM);
        EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
        EXPECT_TRUE(Eventually([&] { return TimesSaid("CLOSED the gateway ended") == run; }))
            << Output();
    }
    EXPECT_EQ(TimesSaid("SENT 508 last=00000000"), 2) << Output();
    EXPECT_FALSE(Said("REFUSED")) << Output();
    exchange_->Signal(SIGTERM);
    EXPECT_EQ(exchange_->Wait(std::chrono::seconds(60)), 0) << Output();
}

} // namespace
} // namespace mvr::peers
