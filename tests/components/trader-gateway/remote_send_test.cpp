// Orders over the remote link: the exchange text reaches the gateway stand-in in another
// process, the gateway's ids come back, and the exchange's answer arrives through the
// trader's callback object in the shape of the gateway's data callback.
#include "components/trader-gateway/remote_link.h"
#include "interfaces/gateway_errors.h"
#include "platform/text/convert.h"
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

// "<id> <connection> <flag> <text>" for each reply.
class SendReplies final : public LinkReplies {
public:
    HRESULT Reply(std::int16_t connection, std::u16string_view text, std::uint32_t id,
                  VARIANT_BOOL sent, std::uint64_t, std::uint64_t) override {
        const std::lock_guard lock(mutex_);
        seen_.push_back(std::to_string(id) + " " + std::to_string(connection) + " " +
                        std::to_string(sent) + " " + text::ToUtf8(text));
        return S_OK;
    }
    bool AwaitLine(const std::string& line) {
        return test::WaitFor([&] {
            const std::lock_guard lock(mutex_);
            return std::find(seen_.begin(), seen_.end(), line) != seen_.end();
        });
    }

    std::string All() {
        const std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : seen_)
            all += line + "; ";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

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
        const HRESULT hr = link_.Register(setup, user_id, error);
        EXPECT_EQ(Hex(hr), Hex(S_OK)) << text::ToUtf8(error);
        return hr;
    }

    SendReplies replies_;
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
