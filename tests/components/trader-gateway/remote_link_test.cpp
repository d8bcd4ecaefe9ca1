// The trader's remote link against a gateway stand-in in another process, over the real
// remote-object layer and the Unix socket.
#include "components/trader-gateway/remote_link.h"
#include "interfaces/classes.h"
#include "interfaces/field_id.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/components/trader-gateway/recording_replies.h"
#include "tests/gateway/service/broker/gateway_fixture.h"
#include "tests/gateway/service/broker/recording_service.h"
#include "tests/support/binaries.h"

#include <gtest/gtest.h>

#include <mutex>

namespace mvr::trader {
namespace {

using mvr4::server::test::Endpoint;
using mvr4::server::test::GatewayTest;
using mvr4::server::test::Hex;
using mvr4::server::test::ShortMachineName;

class RemoteLinkTest : public GatewayTest {
protected:
    // Only the machine name and the admin flag vary between tests; the refusal test passes
    // "elsewhere.invalid" and expects Register to fail, so the gateway accepts or refuses by this
    // name.
    LinkSetup Setup(const std::string& machine, bool use_admin = false) const {
        LinkSetup setup;
        setup.server = u"gw";
        setup.real_user = u"Real User";
        setup.real_domain = u"REALDOM";
        setup.machine = text::FromUtf8(machine);
        setup.use_admin = use_admin;
        return setup;
    }

    // replies_ is declared before link_ so that it is already constructed when link_ is
    // initialised from it; reordering these two would hand link_ an unbuilt object.
    RecordingReplies replies_;
    RemoteLink link_{replies_};
};

class RemoteLinkEndpointTest : public RemoteLinkTest,
                               public ::testing::WithParamInterface<Endpoint> {};

// Over TLS the client presents its certificate (issued for client.test) and checks the
// gateway's against the CA.
TEST_P(RemoteLinkEndpointTest, RegistersChecksAndReleasesTheGatewayObjects) {
    const Endpoint endpoint = GetParam();
    ConfigureClients(endpoint);
    StartGateway(endpoint);
    ASSERT_TRUE(ServerConfigured(u"gw"));
    const std::string machine = endpoint == Endpoint::tls ? "client.test" : ShortMachineName();
    // Starts at -1 so that EXPECT_GE(user_id, 0) below proves Register wrote it.
    std::int32_t user_id = -1;
    std::u16string error;
    ASSERT_EQ(Hex(link_.Register(Setup(machine), user_id, error)), Hex(S_OK))
        << text::ToUtf8(error);
    EXPECT_TRUE(link_.Present());
    EXPECT_GE(user_id, 0);

    struct Check {
        std::int16_t connection;
        HRESULT result;
    };
    // Only connection 0 is expected to pass; 1 and 3 get KOV_E_CONNECTION. The loop also requires
    // the error text to be empty exactly when the result is S_OK.
    constexpr Check kChecks[] = {{0, S_OK}, {1, KOV_E_CONNECTION}, {3, KOV_E_CONNECTION}};
    for (const auto& c : kChecks) {
        error.clear();
        EXPECT_EQ(Hex(link_.IsConnectionOK(c.connection, error)), Hex(c.result))
            << "connection " << c.connection;
        EXPECT_EQ(error.empty(), c.result == S_OK) << text::ToUtf8(error);
    }

    std::vector<LostMessage> lost;
    error.clear();
    // Only a non-failing result is required here; the replay's content is not checked.
    EXPECT_FALSE(FAILED(link_.LostMessages(0, 0, lost, error))) << text::ToUtf8(error);

    EXPECT_EQ(Hex(link_.Unregister(error)), Hex(S_OK)) << text::ToUtf8(error);
    EXPECT_FALSE(link_.Present());
    error.clear();
    // Connection 0 passed before Unregister. Failing now, with error text, shows the link holds
    // nothing after release.
    EXPECT_TRUE(FAILED(link_.IsConnectionOK(0, error)));
    EXPECT_FALSE(error.empty());
}

// Names each instance tls or unix_socket, so a failure report shows which endpoint it came from.
INSTANTIATE_TEST_SUITE_P(Endpoints, RemoteLinkEndpointTest,
                         ::testing::Values(Endpoint::unix_socket, Endpoint::tls),
                         [](const auto& info) {
                             return info.param == Endpoint::tls ? "tls" : "unix_socket";
                         });

TEST_F(RemoteLinkTest, AGatewayRefusalCarriesItsTextAndHoldsNothing) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    std::int32_t user_id = -1;
    std::u16string error;
    const HRESULT hr = link_.Register(Setup("elsewhere.invalid"), user_id, error);
    EXPECT_TRUE(FAILED(hr)) << Hex(hr);
    // rfind(..., 0) == 0 is a starts-with test: the refusal text must begin with "*S* ".
    EXPECT_EQ(text::ToUtf8(error).rfind("*S* ", 0), 0u) << text::ToUtf8(error);
    EXPECT_FALSE(link_.Present());
}

TEST_F(RemoteLinkTest, AGatewayThatIsDownFailsTheRegistration) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    // The gateway must exit with status 0 within 30 seconds, and the handle is reset, before
    // Register is tried against the gateway that is now gone.
    gateway_->Signal(SIGTERM);
    ASSERT_EQ(gateway_->Wait(std::chrono::seconds(30)), 0);
    gateway_.reset();
    std::int32_t user_id = -1;
    std::u16string error;
    const HRESULT hr = link_.Register(Setup(ShortMachineName()), user_id, error);
    EXPECT_TRUE(FAILED(hr)) << Hex(hr);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(link_.Present());
}

TEST_F(RemoteLinkTest, AnAdminRegistrationAsksForTheMonitorLevel) {
    ConfigureClients(Endpoint::unix_socket);
    StartGateway(Endpoint::unix_socket);
    std::int32_t user_id = -1;
    std::u16string error;
    ASSERT_EQ(Hex(link_.Register(Setup(ShortMachineName(), true), user_id, error)), Hex(S_OK))
        << text::ToUtf8(error);
    EXPECT_TRUE(link_.Present());
    EXPECT_TRUE(AwaitRecorded("monitor 0 2"));
    EXPECT_EQ(Hex(link_.Unregister(error)), Hex(S_OK)) << text::ToUtf8(error);
}

// The stand-in calls back twice while it answers the replay: once with a message the replay
// carries too, once with a newer one stored after it read its log. Both callbacks are kept:
// the newer one comes after the replay, and each reaches the trader once, in id order, as the
// trader takes them from the link's catch-up.
TEST_F(RemoteLinkTest, ALiveCallbackDuringAReplayComesAfterItOnce) {
    // The library's DllRegisterServer export must return S_OK before the gateway starts with
    // ScriptedReplay numbered 1 as its service.
    ASSERT_EQ(mvr::test::CallExport("libParcel.so", "DllRegisterServer"), S_OK);
    ConfigureClients(Endpoint::unix_socket);
    SetServiceNumber(u"ScriptedReplay", 1);
    StartGateway(Endpoint::unix_socket);
    std::int32_t user_id = -1;
    std::u16string error;
    ASSERT_EQ(Hex(link_.Register(Setup(ShortMachineName()), user_id, error)), Hex(S_OK))
        << text::ToUtf8(error);
    std::vector<LostMessage> lost;
    ASSERT_EQ(Hex(link_.LostMessages(0, 10, lost, error)), Hex(S_OK)) << text::ToUtf8(error);
    // The replay does not come back through this out vector, and nothing reaches replies_ until
    // the catch-up hands it on.
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(replies_.Seen().empty()) << "delivered before the trader took them";
    const auto catch_up = link_.CatchUp();
    ASSERT_TRUE(catch_up);
    // Not caught up yet: the replayed messages are still held until DeliverHeld passes them on.
    EXPECT_FALSE(catch_up->CaughtUp());
    // Each line reads id, connection, send flag, text; for example, "11 1000 0 TBlost" is id 11 on
    // connection 1000 with flag 0. The replayed lines carry connection 1000, and the live callback
    // carries 0.
    const std::vector<std::string> expected{"11 1000 0 TBlost", "12 1000 0 TBboth",
                                            "13 0 0 TBlive"};
    EXPECT_TRUE(mvr::test::WaitFor([&] {
        // Drains one message at a time on every poll, because the live callback can arrive after
        // an earlier drain has emptied the gate.
        while (catch_up->DeliverHeld(1) > 0) {
        }
        return replies_.Seen().size() >= expected.size();
    })) << replies_.All();
    // Comparing the whole vector, not only its size, catches a duplicate or a misordered line that
    // would still satisfy the size wait above.
    EXPECT_EQ(replies_.Seen(), expected);
    EXPECT_TRUE(catch_up->CaughtUp());
    EXPECT_EQ(Hex(link_.Unregister(error)), Hex(S_OK)) << text::ToUtf8(error);
}

} // namespace
} // namespace mvr::trader
