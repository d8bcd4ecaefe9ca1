/*
 * Helpers for the program tests: a port number as UTF-16 text, a canned exchange reply, and
 * fixture steps that start KOV_Service, play the exchange's side of connection 0's login, register
 * a broker and follow one order there and back. StartAndLogIn must run first, because
 * RegisterBroker waits for connection 0 to answer and OrderIsAnswered reads and writes through the
 * exchange connections that StartAndLogIn opened. Count and Logged both read the test's own event
 * log, which only sees what the gateway wrote before the call.
 */
#include "tests/gateway/service/gateway_program.h"

#include "interfaces/classes.h"
#include "tests/peers/exchange/exchange_texts.h"

namespace mvr4::server::program {

std::u16string PortText(std::uint16_t port) {
    // std::to_string gives plain decimal digits, so port 8080 becomes u"8080", the form the CTCI
    // port values are stored in.
    return mvr::text::FromUtf8(std::to_string(port));
}

// A 230-character frame of 'r' with four positions overwritten: "TB" at 0 and 1, the server digit
// '3' at 4 (ServerID is set to 3 in SetUp), the broker's user character at 5 and 'C' at 222.
std::string Reply(char user) {
    std::string text(230, 'r');
    text.replace(0, 2, "TB");
    text[4] = '3';
    text[5] = user;
    text[222] = 'C';
    return text;
}

void ForegroundTest::StartAndLogIn() {
    // Started with no command word, after SetUp has already run it with -RegServer; its output
    // goes to gateway.out in the test directory.
    gateway_ = std::make_unique<mvr::test::BackgroundProcess>(
        std::vector<std::string>{(mvr::test::BinaryDir() / "KOV_Service").string()},
        dir_.Path() / "gateway.out");
    ASSERT_TRUE(gateway_->Started());
    // The worker connects on its own (AutoConnect) and logs in.
    ASSERT_TRUE(exchange_.AcceptControl(60000)) << AllLogged();
    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    const auto login = exchange_.ReadControl(30000);
    ASSERT_TRUE(login) << AllLogged();
    EXPECT_EQ(mvr::peers::ControlCode(*login), mvr::peers::kLogin);
    // Bytes 11 to 18 of the login carry CommsLoginPassword from SetUp, "s3cret" padded with spaces
    // to eight characters.
    EXPECT_EQ(login->substr(11, 8), "s3cret  ");
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 510, kFirm)));
    // Only after these two control frames does the gateway send the request checked next.
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(2, 508, kFirm, "00000000")));
    const auto request = exchange_.ReadControl(30000);
    ASSERT_TRUE(request) << AllLogged();
    EXPECT_EQ(mvr::peers::ControlCode(*request), mvr::peers::kLastReceivedRequest);
    // Waiting for the start message last means the login exchange above has finished before the
    // test goes on.
    EXPECT_TRUE(mvr::test::WaitFor([&] { return Logged("Service started. Version: 3.0.2"); }))
        << AllLogged();
}

int ForegroundTest::Count(std::string_view text) const {
    const auto entries = mvr::eventlog::ReadEntries(dir_.EventLog());
    // A substring match, so "Service started" also counts longer texts that contain it.
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.text.find(text) != std::string::npos;
    }));
}

void ClientRoadTest::RegisterBroker(mvr::ComPtr<IBrokerKOV>& broker, test::ClientSink& sink,
                                    SHORT& user) {
    broker = test::ActivateOnGw<IBrokerKOV>(mvr::classes::kBrokerKOV.clsid);
    ASSERT_TRUE(broker);
    ASSERT_EQ(test::RegisterBroker(*broker, machine_, &sink, &user), S_OK)
        << test::TakeError().description;
    // Registration may finish before the session is usable; polling IsConnectionOK(0) keeps
    // OrderIsAnswered from sending on a connection that is not yet up.
    ASSERT_TRUE(mvr::test::WaitFor([&] { return broker->IsConnectionOK(0) == S_OK; }))
        << AllLogged();
}

void ClientRoadTest::OrderIsAnswered(IBrokerKOV& broker, test::ClientSink& sink, SHORT user,
                                     std::uint32_t serial) {
    std::u16string order = u"MB1";
    // "MB1" padded with 'o' to 40 characters; only its first three characters are checked in the
    // frame the exchange receives.
    order.resize(40, u'o');
    const mvr::Bstr text(order);
    ULONG id = 0;
    ULONG sequence = 0;
    ULONGLONG sent = 0;
    ASSERT_EQ(broker.NewMessage(0, text.Get(), 7, &id, &sequence, &sent), S_OK)
        << test::TakeError().description;
    const auto frame = exchange_.ReadData(30000);
    ASSERT_TRUE(frame);
    // In the data frame the order text starts at byte 17.
    EXPECT_EQ(frame->substr(17, 3), "MB1");
    // The reply names this broker's user character, which is what lets the gateway hand the answer
    // back to this broker's sink, seen as "ctci 0 <reply> <serial>".
    const std::string reply = Reply(static_cast<char>(user));
    ASSERT_TRUE(exchange_.SendData(mvr::peers::SessionFrame(serial, kFirm, reply)));
    EXPECT_TRUE(sink.Await("ctci 0 " + reply + " " + std::to_string(serial))) << AllLogged();
}

} // namespace mvr4::server::program
