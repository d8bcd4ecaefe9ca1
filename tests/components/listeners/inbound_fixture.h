#pragma once
// InboundLink loaded by class id, with the test playing the trader: client texts and the
// trader's answers, and counterparties that connect and log on.
#include "listener_fixture.h"

namespace mvr::listeners::test {

inline const std::string kOrder =
    Fix("35=D|49=CLIENT1|56=GATEWAY|34=2|52=20260101-10:00:00|11=ORD1|21=1|"
        "55=ALPHA|54=1|60=20260101-10:00:00|38=100|40=2|44=10|");
inline const std::string kOrder2 =
    Fix("35=D|49=CLIENT1|56=GATEWAY|34=3|52=20260101-10:00:01|11=ORD2|"
        "21=1|55=ALPHA|54=2|60=20260101-10:00:01|38=5|40=1|");

inline const std::string kClientLogon =
    Fix("35=A|49=CLIENT1|56=GATEWAY|34=1|52=20260101-10:00:00|98=0|108=30|");
inline const std::string kTraderLogon =
    Fix("35=A|49=GATEWAY|56=CLIENT1|34=1|52=20260101-10:00:00|98=0|108=30|");
inline const std::string kClientLogout =
    Fix("35=5|49=CLIENT1|56=GATEWAY|34=4|52=20260101-10:00:02|");
inline const std::string kTraderLogout =
    Fix("35=5|49=GATEWAY|56=CLIENT1|34=2|52=20260101-10:00:02|");

class Inbound : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        if (HasFatalFailure())
            return;
        port_ = FreePort();
        ConfigureInbound(port_);
    }
    // Started and INIT given.
    void Listening() {
        EXPECT_EQ(Start(classes::kInboundLink.clsid), S_OK);
        EXPECT_EQ(Control(INIT_MESSAGE_TYPE), S_OK);
        EXPECT_EQ(State(), 2);
    }
    // Started, INIT given, and a counterparty connected.
    Peer Connected() {
        Listening();
        return Peer::Connect(port_);
    }
    // A counterparty whose Logon reached the host and was answered with a Logon (the test
    // plays the trader); the listener must be listening.
    Peer LogOn() {
        Peer peer = Peer::ConnectSoon(port_);
        EXPECT_TRUE(peer.Connected());
        const std::size_t before = hook_->Messages().size();
        peer.Write(kClientLogon);
        EXPECT_TRUE(WaitForMessages(before + 1));
        EXPECT_EQ(hook_->Messages().back().type, u"A");
        EXPECT_EQ(listener_->NewMessage(Parsed(kTraderLogon)), S_OK);
        EXPECT_EQ(peer.Read(kTraderLogon.size()), kTraderLogon);
        return peer;
    }
    // Started, INIT given, and a counterparty logged on.
    Peer LoggedOn() {
        Listening();
        return LogOn();
    }
    bool WaitForMessages(std::size_t n) const {
        return WaitFor([&] { return hook_->Messages().size() >= n; });
    }
    // The ClOrdIDs of the orders the host was given, in order.
    std::vector<std::u16string> Orders() const {
        std::vector<std::u16string> orders;
        for (const auto& m : hook_->Messages())
            if (m.type == u"D")
                orders.push_back(m.order);
        return orders;
    }
    std::size_t OrderCount() const { return Orders().size(); }
    bool WaitForOrders(std::size_t n) const {
        return WaitFor([&] { return OrderCount() >= n; });
    }
    std::uint16_t port_ = 0;
};

} // namespace mvr::listeners::test
