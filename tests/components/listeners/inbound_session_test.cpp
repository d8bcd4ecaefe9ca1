// InboundLink and the session's edges: connections that have not logged on (what they may
// send, how many are held and for how long), the Logon the trader refuses, the Logout
// exchange that ends the line, and the messages the listener refuses.
#include "inbound_fixture.h"
#include "tests/support/spy_message.h"

namespace mvr::listeners::test {
namespace {

struct FirstMessageCase {
    const char* name;
    std::string text;
};

void PrintTo(const FirstMessageCase& c, std::ostream* out) {
    *out << c.name;
}

const FirstMessageCase kFirstMessages[] = {
    {"NewOrderSingle", kOrder},
    {"TestRequest", Fix("35=1|49=CLIENT1|56=GATEWAY|34=1|52=20260101-10:00:00|112=T1|")},
    {"Heartbeat", Fix("35=0|49=CLIENT1|56=GATEWAY|34=1|52=20260101-10:00:00|")},
};

class FirstMessage : public Inbound, public ::testing::WithParamInterface<FirstMessageCase> {};

TEST_P(FirstMessage, ThatIsNoLogonEndsTheConnectionAndGoesNowhere) {
    const Peer peer = Connected();
    ASSERT_TRUE(peer.Connected());
    peer.Write(GetParam().text);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitForEvent("The first message from 127.0.0.1:"));
    EXPECT_TRUE(hook_->Messages().empty());
    // The port is free for a counterparty that logs on.
    const Peer next = LogOn();
    next.Write(kOrder);
    EXPECT_TRUE(WaitForOrders(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstMessage, ::testing::ValuesIn(kFirstMessages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inbound, ConnectionsWithoutALogonDoNotKeepACounterpartyOut) {
    SetNumber(Own(), u"MaxPendingConnections", 2);
    SetNumber(Own(), u"LogonTimeout", 60000);
    Listening();
    std::vector<Peer> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(Peer::Connect(port_));
        ASSERT_TRUE(silent.back().Connected());
    }
    // A trickle of bytes is no Logon either, but it shows more life than silence.
    const Peer trickle = Peer::Connect(port_);
    trickle.Write("8=FIX");
    const auto start = std::chrono::steady_clock::now();
    const Peer peer = LogOn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    peer.Write(kOrder);
    EXPECT_TRUE(WaitForOrders(1));
    // The silent ones gave way, and once the session is online nobody else is held.
    for (const auto& p : silent)
        EXPECT_TRUE(p.WaitClosed());
    EXPECT_TRUE(trickle.WaitClosed());
    EXPECT_TRUE(WaitForEvent("gives way"));
}

TEST_F(Inbound, AConnectionWithoutALogonIsClosedOnceItsTimeIsUp) {
    SetNumber(Own(), u"LogonTimeout", 300);
    Listening();
    const Peer silent = Peer::Connect(port_);
    const Peer partial = Peer::Connect(port_);
    partial.Write(kClientLogon.substr(0, 20));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(partial.WaitClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WaitForEvent("No Logon from 127.0.0.1:"));
    EXPECT_TRUE(hook_->Messages().empty());
}

TEST_F(Inbound, WhileALogonIsWithTheHostNothingElseIsTaken) {
    Listening();
    const Peer peer = Peer::Connect(port_);
    peer.Write(kClientLogon + kOrder);
    ASSERT_TRUE(WaitForMessages(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(hook_->Messages().size(), 1u);
    EXPECT_EQ(hook_->Messages()[0].type, u"A");
    // A second connection's Logon waits for the session too.
    const Peer second = Peer::Connect(port_);
    second.Write(kClientLogon);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hook_->Messages().size(), 1u);
    // The Logon accepted, the order follows; the other connection is closed.
    ASSERT_EQ(listener_->NewMessage(Parsed(kTraderLogon)), S_OK);
    EXPECT_EQ(peer.Read(kTraderLogon.size()), kTraderLogon);
    EXPECT_TRUE(WaitForOrders(1));
    EXPECT_TRUE(second.WaitClosed());
}

TEST_F(Inbound, ALogonRefusedWithALogoutReachesTheClientAndFreesTheListener) {
    Listening();
    {
        const Peer peer = Peer::Connect(port_);
        peer.Write(kClientLogon);
        ASSERT_TRUE(WaitForMessages(1));
        // The trader refuses it: its Logout goes out, then the line closes.
        EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
        EXPECT_EQ(peer.Read(kTraderLogout.size()), kTraderLogout);
        EXPECT_TRUE(peer.WaitClosed());
    }
    const Peer next = LogOn();
    next.Write(kOrder);
    EXPECT_TRUE(WaitForOrders(1));
}

TEST_F(Inbound, AnotherConnectionsLogonTakesTheSessionWhenTheFirstIsRefused) {
    Listening();
    const Peer first = Peer::Connect(port_);
    first.Write(kClientLogon);
    ASSERT_TRUE(WaitForMessages(1));
    const Peer second = Peer::Connect(port_);
    second.Write(kClientLogon);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(WaitForMessages(2));
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogon)), S_OK);
    EXPECT_EQ(second.Read(kTraderLogon.size()), kTraderLogon);
}

// The trader follows a refusal with an INIT, which may come after the line has closed and
// the next connection's Logon has gone to the host: that session is not the one it ends.
TEST_F(Inbound, TheInitAfterARefusalLeavesTheNextSessionAlone) {
    Listening();
    {
        const Peer refused = Peer::Connect(port_);
        refused.Write(kClientLogon);
        ASSERT_TRUE(WaitForMessages(1));
        EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
        EXPECT_TRUE(refused.WaitClosed());
    }
    const Peer next = Peer::ConnectSoon(port_);
    next.Write(kClientLogon);
    ASSERT_TRUE(WaitForMessages(2));
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogon)), S_OK);
    EXPECT_EQ(next.Read(kTraderLogon.size()), kTraderLogon);
}

TEST_F(Inbound, TheLineClosesOnceTheClientsLogoutIsAnswered) {
    const Peer peer = LoggedOn();
    peer.Write(kClientLogout);
    ASSERT_TRUE(WaitForMessages(2));
    // Nothing after the client's Logout is taken.
    peer.Write(kOrder);
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
    EXPECT_EQ(peer.Read(kTraderLogout.size()), kTraderLogout);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(OrderCount(), 0u);
    EXPECT_TRUE(LogOn().Connected());
}

TEST_F(Inbound, TheLineClosesOnceTheClientAnswersOurLogout) {
    const Peer peer = LoggedOn();
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
    EXPECT_EQ(peer.Read(kTraderLogout.size()), kTraderLogout);
    const auto start = std::chrono::steady_clock::now();
    peer.Write(kClientLogout);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WaitForMessages(2));
    EXPECT_EQ(hook_->Messages()[1].type, u"5");
}

TEST_F(Inbound, TheLineClosesWhenOurLogoutIsNotAnsweredInTime) {
    const Peer peer = LoggedOn();
    EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogout)), S_OK);
    EXPECT_EQ(peer.Read(kTraderLogout.size()), kTraderLogout);
    // The client says nothing more; the listener waits 10 s for its answer at most.
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitForEvent("did not end within 10000 ms"));
}

// The messages the listener refuses are its to end.
TEST_F(Inbound, RefusedMessagesAreEnded) {
    const std::string report =
        Fix("35=8|49=GATEWAY|56=CLIENT1|34=2|52=20260101-10:00:00|37=X1|17=E1|150=0|39=0|"
            "55=ALPHA|54=1|151=100|14=0|6=0|11=ORD1|");
    const auto refused = [&](HRESULT want, const char* when) {
        auto spy = mvr::test::SpyMessage::Create(Parsed(report));
        spy->AddRef(); // the test's own hold, beside the one handed over
        EXPECT_EQ(listener_->NewMessage(spy.Get()), want) << when;
        EXPECT_EQ(spy->terminated.load(), 1) << when;
        if (spy->terminated == 0)
            spy->Release();
    };
    ASSERT_EQ(Start(classes::kInboundLink.clsid), S_OK);
    refused(E_FAIL, "before INIT");
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
    refused(E_FAIL, "nobody connected");
    const Peer peer = Peer::Connect(port_);
    peer.Write(kClientLogon);
    ASSERT_TRUE(WaitForMessages(1));
    refused(S_FALSE, "no Logon sent yet");
}

} // namespace
} // namespace mvr::listeners::test
