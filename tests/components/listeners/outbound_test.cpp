// OutboundLink against a plain TCP server on loopback: connecting, the authentication
// text, the stamping of what it receives, a Logout that closes, and a peer that closes.
#include "listener_fixture.h"
#include "tests/support/spy_message.h"

namespace mvr::listeners::test {
namespace {

const std::string kLogon = Fix("35=A|49=BROKER|56=EXCH|34=1|52=20260101-10:00:00|98=0|108=30|");
const std::string kLogout = Fix("35=5|49=BROKER|56=EXCH|34=2|52=20260101-10:00:01|");
const std::string kReport =
    Fix("35=8|49=EXCH|50=X|56=BROKER|34=2|52=20260101-10:00:00|37=X1|17=E1|150=0|39=0|55=ALPHA|"
        "54=1|151=100|14=0|6=0|11=ORD1|");

class Outbound : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        if (HasFatalFailure())
            return;
        ConfigureOutbound(server_.Port());
        SetString(Own(), u"AuthenticationMessage", u"HELLO-AUTH-AND-MORE");
        SetNumber(Own(), u"AuthenticationMessageSize", 10);
    }
    bool WaitForState(LONG state) {
        return WaitFor([&] { return State() == state; });
    }
    // Started, INIT handed in and online with the server: the server's side of the line, or
    // one not connected when a step failed.
    Peer Online() {
        if (Start(classes::kOutboundLink.clsid) != S_OK || Control(INIT_MESSAGE_TYPE) != S_OK)
            return Peer();
        Peer peer = server_.Accept();
        return peer.Connected() && WaitForState(3) ? std::move(peer) : Peer();
    }
    Server server_;
};

TEST_F(Outbound, ConnectsSendsItsAuthenticationFirstAndStampsWhatItReceives) {
    ASSERT_EQ(Start(classes::kOutboundLink.clsid), S_OK);
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
    const Peer peer = server_.Accept();
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(peer.Read(10), "HELLO-AUTH");
    ASSERT_TRUE(WaitForState(3));

    peer.Write(kReport.substr(0, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.Write(kReport.substr(30));
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() == 1; }));
    const auto seen = hook_->Messages()[0];
    EXPECT_EQ(seen.type, u"8");
    EXPECT_EQ(seen.sender, u"BROKER");
    EXPECT_EQ(seen.sub, u"DESK");

    EXPECT_EQ(listener_->NewMessage(Parsed(kLogon, CLIENT_SIDE)), S_OK);
    EXPECT_EQ(peer.Read(kLogon.size()), kLogon);
    // A Logout is written in full and then the connection is closed.
    EXPECT_EQ(listener_->NewMessage(Parsed(kLogout, CLIENT_SIDE)), S_OK);
    EXPECT_EQ(peer.Read(kLogout.size()), kLogout);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(State(), 3);
}

TEST_F(Outbound, ALogonWithoutAConnectionConnectsFirst) {
    SetNumber(Own(), u"QueueReplies", 1);
    ASSERT_EQ(Start(classes::kOutboundLink.clsid), S_OK);
    EXPECT_EQ(listener_->NewMessage(Parsed(kLogon, CLIENT_SIDE)), S_OK);
    const Peer peer = server_.Accept();
    ASSERT_TRUE(peer.Connected());
    EXPECT_EQ(peer.Read(10 + kLogon.size()), "HELLO-AUTH" + kLogon);
    // With QueueReplies the host gets it through the command queue.
    peer.Write(kReport);
    EXPECT_TRUE(WaitFor([&] { return hook_->Messages().size() == 1; }));
}

TEST_F(Outbound, APeerThatClosesLeavesTheErrorState) {
    {
        const Peer peer = Online();
        ASSERT_TRUE(peer.Connected());
        peer.Write(kReport); // handed on before the close is acted on
    }
    ASSERT_TRUE(WaitForState(5));
    EXPECT_EQ(hook_->Messages().size(), 1u);
    const HRESULT closed = HRESULT_FROM_WIN32(WSAENOTSOCK);
    EXPECT_TRUE(WaitForEvent("ONLINE_LISTENER_STATE Remote site closed the socket."));
    const auto fatal = hook_->Fatal();
    ASSERT_FALSE(fatal.empty());
    EXPECT_EQ(fatal.back(),
              std::make_pair(closed, std::u16string(u"OutboundLink::ListenProcess(FD_CLOSE)")));
    // What it refuses it ends.
    auto refused = mvr::test::SpyMessage::Create(Parsed(kLogon, CLIENT_SIDE));
    refused->AddRef(); // the test's own hold, beside the one handed over
    EXPECT_EQ(listener_->NewMessage(refused.Get()), closed);
    EXPECT_EQ(refused->terminated.load(), 1);
    if (refused->terminated == 0)
        refused->Release();
}

TEST_F(Outbound, AThreadLetGoByAStopKeepsItsConnectionUntilItEnds) {
    EverythingAfterAStopThatTimedOut(Online(), kReport);
}

TEST_F(Outbound, NobodyListeningIsTheErrorState) {
    SetNumber(Own(), u"ServerPort", FreePort());
    ASSERT_EQ(Start(classes::kOutboundLink.clsid), S_OK);
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
    EXPECT_TRUE(WaitForState(5));
    EXPECT_TRUE(WaitForEvent("FD_CONNECT error."));
}

} // namespace
} // namespace mvr::listeners::test
