// What the trader's idle check of its gateway link does with the gateway's answers: the
// trader component against the gateway stand-in in another process, whose answers the test
// scripts while both run.
#include "tests/components/trader-gateway/trader_fixture.h"
#include "tests/gateway/service/broker/gateway_fixture.h"

#include <unistd.h>

namespace mvr::trader::test {
namespace {

using mvr4::server::test::Endpoint;

// The gateway stand-in, sharing the trader's registry: it is set up after the trader's
// temporary directory took over the registry and event-log variables.
class LinkCheckStandIn final : public mvr4::server::test::GatewayTest {
public:
    void TestBody() override {}
    using GatewayTest::ConfigureClients;
    using GatewayTest::Recorded;
    using GatewayTest::SetServiceNumber;
    using GatewayTest::SetServiceText;
    using GatewayTest::StartGateway;
    void Stop() { TearDown(); }
};

class LinkCheckTest : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        stand_in_.ConfigureClients(Endpoint::unix_socket);
        char host[256] = {};
        ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
        stand_in_.SetServiceText(u"ValidClients", std::string(host) + "_S1:1");
        SetString(kTraderSection, u"KOV_Server", u"gw");
        stand_in_.StartGateway(Endpoint::unix_socket);
    }
    void TearDown() override {
        TraderTest::TearDown();
        stand_in_.Stop();
    }

    std::size_t RecordedStarting(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& line : stand_in_.Recorded())
            if (line.starts_with(prefix))
                ++n;
        return n;
    }

    LinkCheckStandIn stand_in_;
};

// The gateway's last callback to the trader failed: the trader releases its objects and
// registers again, without a word to the client.
TEST_F(LinkCheckTest, AFailedCallbackMakesTheTraderRegisterAgain) {
    ASSERT_EQ(Start(), S_OK);
    Logon(1, "98=0|108=3600|");
    const std::size_t registered = RecordedStarting("register broker");
    ASSERT_GE(registered, 1u);
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 1);
    EXPECT_TRUE(WaitFor([&] {
        return RecordedStarting("unregister broker") >= 1 &&
               RecordedStarting("register broker") > registered;
    }));
    stand_in_.SetServiceNumber(u"ScriptedCallbackFailed", 0);
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
}

} // namespace
} // namespace mvr::trader::test
