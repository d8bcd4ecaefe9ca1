// InboundLink over loopback: framing of what a counterparty sends, the refusals that
// protect the host, and what it sends in each session state.
#include "inbound_fixture.h"

#include "platform/time/clock.h"

namespace mvr::listeners::test {
namespace {

struct FramingCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::u16string> orders; // ClOrdIDs handed to the host, in order
    const char* refusal;                // the report when the connection is dropped
};

void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << c.name;
}

const FramingCase kFraming[] = {
    {"OneRead", {kOrder}, {u"ORD1"}, nullptr},
    {"HeaderSplit", {kOrder.substr(0, 10), kOrder.substr(10)}, {u"ORD1"}, nullptr},
    {"BodyInPieces",
     {kOrder.substr(0, 17), kOrder.substr(17, 5), kOrder.substr(22, 40), kOrder.substr(62)},
     {u"ORD1"},
     nullptr},
    {"TwoInOneSegment", {kOrder + kOrder2}, {u"ORD1", u"ORD2"}, nullptr},
    {"HugeBodyLength",
     {Wire("8=FIX.4.4|9=99999|35=D|") + std::string(100, 'x')},
     {},
     // The codec or the buffer bound refuses it, before anything is read.
     "Illegal message format"},
    // Read whole: its first five digits would be a length the buffer takes.
    {"BodyLengthOfTenDigits",
     {Wire("8=FIX.4.4|9=2147483648|35=D|") + std::string(100, 'x')},
     {},
     "IProtocol::GetMessageLength(Illegal message format)."},
    {"NonNumericBodyLength",
     {Wire("8=FIX.4.4|9=abcde|35=D|") + std::string(100, 'x')},
     {},
     "IProtocol::GetMessageLength(Illegal message format)."},
    // Received with the end of the message before it, the start of a message waits in the
    // framer for its rest.
    {"AMessageAcrossTwoReceives",
     {kOrder + kOrder2.substr(0, 30), kOrder2.substr(30)},
     {u"ORD1", u"ORD2"},
     nullptr},
    // Behind a whole message in the same receive, a length too large is refused all the same.
    {"HugeBodyLengthAfterAGoodMessage",
     {kOrder + Wire("8=FIX.4.4|9=99999|35=D|") + std::string(100, 'x')},
     {u"ORD1"},
     "Illegal message format"},
    {"BadCheckSumAfterAGoodMessage",
     {kOrder, kOrder2.substr(0, kOrder2.size() - 4) + Wire("999|")},
     {u"ORD1"},
     "IProtocol::Parse() error."},
};

class Framing : public Inbound, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, CutsTheStreamIntoMessages) {
    const auto& c = GetParam();
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    for (const auto& piece : c.pieces) {
        peer.Write(piece);
        // Separate segments, so that the listener sees the pieces one by one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.refusal) {
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_TRUE(WaitForEvent(c.refusal));
    } else {
        ASSERT_TRUE(WaitForOrders(c.orders.size()));
    }
    EXPECT_EQ(Orders(), c.orders);
    // Whatever happened, the listener takes the next counterparty.
    if (c.refusal) {
        const Peer next = LogOn();
        next.Write(kOrder2);
        EXPECT_TRUE(WaitForOrders(c.orders.size() + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kFraming),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inbound, WhatAPeerSentBeforeClosingIsHandedOnAndTheNextOneIsAccepted) {
    {
        const Peer peer = LoggedOn();
        ASSERT_TRUE(peer.Connected());
        peer.Write(kOrder + kOrder2);
    } // closed at once
    ASSERT_TRUE(WaitForOrders(2));
    EXPECT_TRUE(WaitForEvent("Remote site closed the socket."));
    const Peer next = LogOn();
    next.Write(kOrder);
    EXPECT_TRUE(WaitForOrders(3));
}

std::string Order(int n) {
    const std::string id = std::to_string(n);
    return Fix("35=D|49=CLIENT1|56=GATEWAY|34=" + std::to_string(n + 1) +
               "|52=20260101-10:00:00|11=ORD" + id +
               "|21=1|55=ALPHA|54=1|60=20260101-10:00:00|"
               "38=100|40=1|");
}

std::string Orders(int from, int to) {
    std::string bytes;
    for (int n = from; n <= to; ++n)
        bytes += Order(n);
    return bytes;
}

// An order under another's name, and one signed with the trader's own CompID.
std::string Posing(std::string_view sender) {
    return Fix("35=D|49=" + std::string(sender) +
               "|56=GATEWAY|34=9|52=20260101-10:00:00|11=FAKE|21=1|55=A|54=1|"
               "60=20260101-10:00:00|38=1|40=1|");
}

struct BurstCase {
    const char* name;
    std::string bytes;                  // written at once
    std::vector<std::u16string> handed; // 35 and 11 of what the host gets, in order
    std::vector<INT> calls;             // how many messages each call hands in
};

void PrintTo(const BurstCase& c, std::ostream* out) {
    *out << c.name;
}

const BurstCase kBursts[] = {
    {"OrdersInOneWrite",
     Orders(1, 8),
     {u"D ORD1", u"D ORD2", u"D ORD3", u"D ORD4", u"D ORD5", u"D ORD6", u"D ORD7", u"D ORD8"},
     {8}},
    // The trader refuses a message under another's name; one signed as the trader would pass
    // it by: it ends the line, and what came before it still goes.
    {"AMessageUnderAnotherNameGoesToTheTrader",
     Order(1) + Posing("OTHER") + Order(2),
     {u"D ORD1", u"D FAKE", u"D ORD2"},
     {3}},
    {"AMessageSignedAsTheTraderEndsTheLine",
     Order(1) + Posing("GATEWAY") + Order(2),
     {u"D ORD1"},
     {1}},
    // The Logout exchange begins after the host has what came before; nothing after it is
    // read.
    {"ALogoutGoesAloneAfterWhatCameBefore",
     Orders(1, 2) + kClientLogout + Order(3),
     {u"D ORD1", u"D ORD2", u"5 "},
     {2, 1}},
};

class Bursts : public Inbound, public ::testing::WithParamInterface<BurstCase> {};

// What one read of the socket frames goes to the host in one call, in order.
TEST_P(Bursts, AreHandedOnInOneCall) {
    const auto& c = GetParam();
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    const std::size_t seen_before = hook_->Messages().size();
    const std::size_t calls_before = hook_->Calls().size();
    peer.Write(c.bytes);
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= seen_before + c.handed.size(); }));
    std::vector<std::u16string> handed;
    const auto seen = hook_->Messages();
    for (std::size_t i = seen_before; i < seen.size(); ++i)
        handed.push_back(seen[i].type + u" " + seen[i].order);
    EXPECT_EQ(handed, c.handed);
    const auto calls = hook_->Calls();
    EXPECT_EQ(
        std::vector<INT>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
        c.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, Bursts, ::testing::ValuesIn(kBursts),
                         [](const auto& info) { return std::string(info.param.name); });

// A counterparty floods over `peer` a host that is slow to take each hand-over (a trader
// working on what it is handed); `then` runs once the host has been handed part of it, and
// the flood stops after.
void WhileFloodingASlowHost(RecordingHook& hook, const Peer& peer,
                            const std::function<void()>& then) {
    hook.Slow(std::chrono::milliseconds(20));
    const std::size_t calls = hook.Calls().size();
    Flood flood(peer.fd(), 1'000'000,
                [](std::uint32_t n) { return Order(static_cast<int>(n) + 1); });
    ASSERT_TRUE(WaitFor([&] { return hook.Calls().size() > calls; }));
    then();
}

// The trader's INIT is run once the receive under way has been handed on, not after
// everything the socket holds, and ends the session in time.
TEST_F(Inbound, AFloodDoesNotHoldTheTradersInitBack) {
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    WhileFloodingASlowHost(*hook_, peer, [&] {
        EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
        hook_->Slow(std::chrono::milliseconds(0));
        EXPECT_TRUE(peer.WaitClosed());
    });
    EXPECT_TRUE(Peer::ConnectSoon(port_).Connected());
}

// A stop ends the network thread once the hand-over under way returns, not after everything
// received and still in the socket (a thread let go would go on calling a host that is
// ending around it).
TEST_F(Inbound, AFloodDoesNotHoldTheListenersStopBack) {
    SetNumber(Own(), u"Timeout", 2000); // a stop waits 4 s for the thread
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    WhileFloodingASlowHost(*hook_, peer, [&] { EXPECT_EQ(listener_->Terminate(), S_OK); });
}

TEST_F(Inbound, ACounterpartyCannotPoseAsAnother) {
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    // A Logon under another name ends the connection.
    peer.Write(Fix("35=A|49=OTHER|56=GATEWAY|34=1|52=20260101-10:00:00|98=0|108=30|"));
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitForEvent("SenderCompID differs"));
    EXPECT_EQ(hook_->Messages().size(), 1u);
    // Nor can one that has not logged on: its Logon goes nowhere, nor one addressed to another
    // than the trader.
    for (const char* logon : {"35=A|49=OTHER|56=GATEWAY|", "35=A|49=CLIENT1|56=ELSEWHERE|"}) {
        const Peer other = Peer::ConnectSoon(port_);
        other.Write(Fix(std::string(logon) + "34=1|52=20260101-10:00:00|98=0|108=30|"));
        EXPECT_TRUE(other.WaitClosed()) << logon;
    }
    EXPECT_EQ(hook_->Messages().size(), 1u);
}

// A counterparty that keeps signing as the trader is refused each time: the event log hears
// of it three times a minute, and of the count held back with the last one once that minute
// is over (or the listener stops), though nobody poses again.
class HeldBackRefusals : public Inbound, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        time::Clock::Reset();
        Inbound::TearDown();
    }
};

TEST_P(HeldBackRefusals, AreCountedOnceTheirMinuteIsOverWithoutAnotherRefusal) {
    const bool at_stop = GetParam();
    Listening();
    for (int i = 0; i < 5; ++i) {
        const Peer peer = LogOn();
        peer.Write(Posing("GATEWAY"));
        EXPECT_TRUE(peer.WaitClosed()) << i;
    }
    const std::string report = "SenderCompID differs from the listener's CompID: message refused.";
    ASSERT_TRUE(WaitFor([&] { return Events(report) == 3; })) << Events(report);
    if (at_stop)
        listener_->Terminate();
    else
        time::Clock::SetTickOffset(std::chrono::seconds(61));
    EXPECT_TRUE(WaitForEvent("message refused. (the last of 2 like this held back)"));
    EXPECT_EQ(Events(report), 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldBackRefusals, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AtTheListenersStop" : "WhileItRuns");
});

TEST_F(Inbound, APeerFromAnotherAddressIsRefused) {
    SetString(Own(), u"ClientAddress", u"10.9.9.9");
    const Peer peer = Connected();
    ASSERT_TRUE(peer.Connected());
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitForEvent("IsValidServerAddress returns false."));
    EXPECT_EQ(State(), 2);
}

TEST_F(Inbound, SendsFollowTheSessionState) {
    const std::string logon =
        Fix("35=A|49=GATEWAY|56=CLIENT1|34=1|52=20260101-10:00:00|98=0|108=30|");
    const std::string report =
        Fix("35=8|49=GATEWAY|56=CLIENT1|34=2|52=20260101-10:00:00|37=X1|17=E1|150=0|39=0|"
            "55=ALPHA|54=1|151=100|14=0|6=0|11=ORD1|");
    ASSERT_EQ(Start(classes::kInboundLink.clsid), S_OK);
    // Before INIT nothing listens, and nothing can be sent.
    EXPECT_FALSE(Peer::Connect(port_).Connected());
    EXPECT_EQ(listener_->NewMessage(Parsed(logon)), E_FAIL);
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
    // Listening, nobody connected.
    EXPECT_EQ(listener_->NewMessage(Parsed(logon)), E_FAIL);

    const Peer peer = Peer::Connect(port_);
    ASSERT_TRUE(peer.Connected());
    peer.Write(kClientLogon); // once the host has it, the connection is surely accepted
    ASSERT_TRUE(WaitForMessages(1));
    // Until its Logon is answered the connection gets nothing else: what comes now was meant
    // for the session before it.
    for (const std::string& earlier :
         {report, Fix("35=3|49=GATEWAY|56=CLIENT1|34=2|52=20260101-10:00:00|45=7|373=5|"),
          Fix("35=0|49=GATEWAY|56=CLIENT1|34=3|52=20260101-10:00:00|")})
        EXPECT_EQ(listener_->NewMessage(Parsed(earlier)), S_FALSE) << earlier;

    EXPECT_EQ(listener_->NewMessage(Parsed(logon)), S_OK);
    EXPECT_EQ(peer.Read(logon.size()), logon);
    EXPECT_EQ(listener_->NewMessage(Parsed(report)), S_OK);
    EXPECT_EQ(peer.Read(report.size()), report);

    // TERM closes the connection and the port.
    EXPECT_EQ(Control(TERM_MESSAGE_TYPE), S_OK);
    EXPECT_EQ(State(), 0);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_FALSE(Peer::Connect(port_).Connected());
}

TEST_F(Inbound, AStalledCounterpartyIsDroppedNotWaitedForForever) {
    const std::string news = Fix(
        "35=B|49=GATEWAY|56=CLIENT1|34=2|52=20260101-10:00:00|148=" + std::string(2000, 'n') + "|");
    const Peer peer = LoggedOn();
    ASSERT_TRUE(peer.Connected());
    // The peer reads nothing more: sends fill its window, then one waits a Timeout and fails.
    HRESULT hr = S_OK;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SUCCEEDED(hr) && std::chrono::steady_clock::now() < until)
        hr = listener_->NewMessage(Parsed(news));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(WSAETIMEDOUT));
    EXPECT_TRUE(WaitForEvent("FD_WRITE error."));
    // The connection is dropped and the listener listens again.
    EXPECT_TRUE(Peer::ConnectSoon(port_).Connected());
}

TEST_F(Inbound, AThreadLetGoByAStopKeepsItsConnectionUntilItEnds) {
    EverythingAfterAStopThatTimedOut(LoggedOn(), kOrder);
}

TEST_F(Inbound, ALocalAddressThatIsNoAddressFailsTheStart) {
    SetString(Own(), u"ThisAddress", u"local host");
    ASSERT_EQ(Start(classes::kInboundLink.clsid), S_OK);
    EXPECT_EQ(Control(INIT_MESSAGE_TYPE), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    ASSERT_FALSE(hook_->Fatal().empty());
    EXPECT_EQ(hook_->Fatal()[0].second,
              u"InboundLink::TCPInit(thisAddr.sin_addr.s_addr == INADDR_NONE)");
    // The network thread gives up: the host sees the error state and restarts.
    EXPECT_TRUE(WaitFor([&] { return State() == 5; }));
}

} // namespace
} // namespace mvr::listeners::test
