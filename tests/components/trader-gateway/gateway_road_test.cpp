// The production trader component end to end with a gateway: loaded by class id, its
// codec the real exchange codec, its link the remote one to the gateway stand-in in another
// process, which answers each order with the fake exchange's report. The client's order
// leaves as an exchange text and the exchange's report reaches the client.
#include "tests/components/trader-gateway/link_stand_in.h"

#include "interfaces/message_kinds.h"

#include <unistd.h>

namespace mvr::trader::test {
namespace {

using mvr4::server::test::Endpoint;

class GatewayRoadTest : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        ASSERT_EQ(CallExport("libMVR5_Protocol.so", "DllRegisterServer"), S_OK);
        ASSERT_EQ(CallExport("libMVR5_Trader.so", "DllRegisterServer"), S_OK);
        const std::u16string_view codec = u"Schedulers\\S1\\Protocols\\MVR5 Protocol";
        SetString(codec, u"CLSID", u"{F39BB396-2B27-411E-BFE2-32B49F2C3D56}");
        SetString(codec, u"DefaultValues", u"");
        SetString(kTraderSection, u"Protocol", u"MVR5 Protocol");
        SetString(kTraderSection, u"KOV_Server", u"gw");
        stand_in_.ConfigureClients(Endpoint::unix_socket);
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        stand_in_.SetServiceText(u"ValidClients", std::string(host) + "_S1:1");
        stand_in_.SetServiceNumber(u"ExchangeReplies", 1);
        stand_in_.StartGateway(Endpoint::unix_socket);
    }
    void TearDown() override {
        TraderTest::TearDown();
        stand_in_.Stop();
    }

    LinkStandIn stand_in_;
};

TEST_F(GatewayRoadTest, AnOrderIsAnsweredWithTheExchangesReport) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    ASSERT_EQ(FromClient("35=D|", 2,
                         "11=G1|453=2|448=M001|447=D|452=1|448=TRD01|447=D|452=36|1=ACC1|48=ALPHA|"
                         "22=8|207=ABCD|55=ALPHA|54=1|38=1500|40=7|44=12.5|15=EUR|59=0|"
                         "60=20260101-00:00:00|"),
              S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT)) << [&] {
        std::string all;
        for (const auto& line : stand_in_.Recorded())
            all += line + "\n";
        return all;
    }();
    const Seen report = hook_->OfType(kinds::EXECUTION_REPORT).front();
    EXPECT_EQ(report.Value(ClOrdID), "G1");
    EXPECT_NE(report.Value(ZarixMsgInfo), "<none>");
    EXPECT_EQ(report.Value(SecondaryOrderID), report.Value(ZarixMsgInfo));
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
    bool sent = false;
    for (const auto& line : stand_in_.Recorded())
        sent = sent || line.starts_with("send 0 ");
    EXPECT_TRUE(sent);
}

} // namespace
} // namespace mvr::trader::test
