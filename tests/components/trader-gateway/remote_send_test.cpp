// Orders over the remote link: the exchange text reaches the gateway stand-in in another
// process, the gateway's ids come back, and the exchange's answer arrives through the
// trader's callback object in the shape of the gateway's data callback.
#include "components/trader-gateway/remote_link.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"
#include "tests/components/trader-gateway/recording_replies.h"
#include "tests/gateway/service/broker/gateway_fixture.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <mutex>

namespace mvr::trader {
namespace {

using mvr4::server::test::Endpoint;
using mvr4::server::test::GatewayTest;
using mvr4::server::test::Hex;
using mvr4::server::test::ShortMachineName;

class RemoteSendTest : public GatewayTest {
protected:
    void SetUp() override {
        ConfigureClients(Endpoint::unix_socket);
        StartGateway(Endpoint::unix_socket);
    }
    HRESULT RegisterLink() {
        LinkSetup setup;
        setup.server = u"gw";
        setup.real_user = u"Real User";
        setup.real_domain = u"REALDOM";
        setup.machine = text::FromUtf8(ShortMachineName());
        std::int32_t user_id = -1;
        std::u16string error;
        HRESULT hr = link_.Register(setup, user_id, error);
        EXPECT_EQ(Hex(hr), Hex(S_OK)) << text::ToUtf8(error);
        // As the trader does: the callbacks wait for the replay that follows a registration.
        std::vector<LostMessage> lost;
        if (SUCCEEDED(hr))
            hr = link_.LostMessages(0, 0, lost, error);
        EXPECT_FALSE(FAILED(hr)) << text::ToUtf8(error);
        // and takes what was replayed, so that callbacks go straight through again.
        while (link_.CatchUp()->DeliverHeld(10) > 0) {
        }
        return SUCCEEDED(hr) ? S_OK : hr;
    }

    RecordingReplies replies_;
    RemoteLink link_{replies_};
};

TEST_F(RemoteSendTest, AnOrderTextReachesTheGatewayAndItsAnswerComesBack) {
    ASSERT_EQ(RegisterLink(), S_OK);
    SentMessage sent;
    std::u16string error;
    ASSERT_EQ(Hex(link_.Send(u"MB order 1", 1234, sent, error)), Hex(S_OK)) << text::ToUtf8(error);
    EXPECT_NE(sent.id, 0u);
    EXPECT_NE(sent.transmitted, 0u);
    EXPECT_TRUE(test::WaitFor([&] {
        for (const auto& line : Recorded())
            if (line.starts_with("send 0 ") && line.ends_with(" MB order 1"))
                return true;
        return false;
    }));
    // The stand-in answers under its table's id, the gateway's id without its mark bit.
    EXPECT_TRUE(replies_.AwaitLine(std::to_string(sent.id & 0x7FFFFFFFu) + " 0 0 TB order 1"))
        << replies_.All() << " sent " << sent.id;
    EXPECT_EQ(Hex(link_.Unregister(error)), Hex(S_OK));
}

TEST_F(RemoteSendTest, AGatewayRefusalCarriesItsDescription) {
    ASSERT_EQ(RegisterLink(), S_OK);
    SentMessage sent;
    std::u16string error;
    EXPECT_EQ(Hex(link_.Send(u"FAIL order", 0, sent, error)), Hex(KOV_E_SEND_TIMEOUT));
    EXPECT_FALSE(error.empty());
    std::u16string ignored;
    link_.Unregister(ignored);
}

TEST_F(RemoteSendTest, NothingIsSentWithoutARegistration) {
    SentMessage sent;
    std::u16string error;
    EXPECT_TRUE(FAILED(link_.Send(u"MB order 1", 0, sent, error)));
    EXPECT_EQ(text::ToUtf8(error).rfind("*S* ", 0), 0u) << text::ToUtf8(error);
}

} // namespace
} // namespace mvr::trader
