// KOV_Service against callers of the remote-object layer that mean it harm: a local user in
// no group whose one call would make the service create a capability, and a message to
// send back, for each entry of its table, and who reads nothing of what it is sent.
#include "tests/gateway/service/gateway_program.h"
#include "tests/platform/rpc/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace mvr4::server {
namespace {

using namespace program;
using mvr::rpc::test::AsUser;
using mvr::rpc::test::Child;
using mvr::rpc::test::MayRunAsOthers;
using mvr::rpc::test::PeakResident;
using test::ClientSink;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer each byte written costs several of shadow: the peak tells nothing.
constexpr bool kShadowedMemory = true;
#else
constexpr bool kShadowedMemory = false;
#endif

constexpr DWORD kCallTimeoutMs = 3000;
constexpr DWORD kCallerMemory = 32u << 20;
constexpr DWORD kServerMemory = 64u << 20;
// What allocators and sanitizers keep beyond what the server holds, and each connection's
// tables and buffers.
constexpr std::size_t kSlack = 24u << 20;

class HostileCallerTest : public ClientRoadTest {
protected:
    void SetUp() override {
        ClientRoadTest::SetUp();
        if (HasFatalFailure())
            return;
        const mvr::registry::UniqueKey rpc(service_test::CreateKey(registry_.Root(), u"Rpc"));
        registry_.SetDword(u"CallTimeout", kCallTimeoutMs, rpc.get());
        registry_.SetDword(u"CallerMemory", kCallerMemory, rpc.get());
        registry_.SetDword(u"ServerMemory", kServerMemory, rpc.get());
        // Any local user may reach the socket; each call is checked by identity.
        namespace fs = std::filesystem;
        fs::permissions(dir_.Path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    }

    bool GatewayRuns() { return gateway_->Wait(std::chrono::seconds(0)) == -1; }
};

// One call (or one on each of several connections at once) from a user in no group whose
// capability table holds thousands of capabilities, and which then reads nothing: the
// call is refused, with its reason, before any of them is imported; the service holds no
// more than its memory bound for it, outlives the caller and serves a broker afterwards.
TEST_F(HostileCallerTest, ACallBringingThousandsOfCapabilitiesIsRefusedAndTheServiceServesOn) {
    if (!MayRunAsOthers())
        GTEST_SKIP() << "needs root and setpriv to call as another user";
    struct Case {
        int connections;
        int capabilities;
    };
    const Case cases[] = {{1, 30000}, {4, 400000}};
    SetGroups(true, false);
    ASSERT_NO_FATAL_FAILURE(StartAndLogIn());
    mvr::ComPtr<IBrokerKOV> broker;
    auto sink = ClientSink::Create();
    SHORT user = 0;
    ASSERT_NO_FATAL_FAILURE(RegisterBroker(broker, *sink, user));
    const std::string silence = std::to_string(kCallTimeoutMs / 1000 + 4);
    std::uint32_t serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, " +
                     std::to_string(c.capabilities) + " capabilities each");
        const std::size_t before = PeakResident(gateway_->Pid());
        Child caller(AsUser(65534, 65534,
                            {(mvr::test::BinaryDir() / "rpc_test_hostile_caller").string(),
                             "capabilities", dir_.File("gw.sock"), std::to_string(c.connections),
                             std::to_string(c.capabilities), silence}));
        const auto sent = caller.ReadLine(60s);
        ASSERT_TRUE(sent && sent->starts_with("sent ")) << (sent ? *sent : "no answer");
        // Refused at once, the caller is never left with answers to read.
        EXPECT_EQ(caller.ReadLine(60s), "open " + std::to_string(c.connections));
        EXPECT_EQ(caller.ReadLine(30s), "answer call refused: it brings " +
                                            std::to_string(c.capabilities) +
                                            " capabilities, more than the 64 a call may bring");
        EXPECT_EQ(caller.Wait(30s), 0);
        ASSERT_TRUE(GatewayRuns()) << AllLogged();
        const std::size_t growth = PeakResident(gateway_->Pid()) - before;
        RecordProperty("peak_growth_kib_" + std::to_string(c.connections), growth / 1024);
        if (!kShadowedMemory) {
            EXPECT_LT(growth, kServerMemory + kSlack) << growth / 1024 << " KiB";
        }
        ASSERT_NO_FATAL_FAILURE(OrderIsAnswered(*broker, *sink, user, ++serial));
    }
    EXPECT_TRUE(Logged("refused a call of uid 65534: it brings 30000 capabilities")) << AllLogged();
    ASSERT_EQ(broker->Unregister(), S_OK);
    broker = {};
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << AllLogged();
}

} // namespace
} // namespace mvr4::server
