// The trader component choosing its remote link: a gateway server with client settings is
// reached over the remote-object layer, and a gateway that cannot be reached refuses the
// client's Logon: answered, then ended with a Logout that says why.
#include "tests/components/trader-gateway/trader_fixture.h"

namespace mvr::trader::test {
namespace {

constexpr char16_t kClientKey[] = u"Software\\MVR\\Rpc\\Servers\\gateway";

class LinkComponentTest : public TraderTest {
protected:
    // The trader's server reached over a socket that nobody serves.
    void GatewayDown() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string socket = text::FromUtf8((dir_ / "nobody.sock").string());
        EXPECT_EQ(registry::SetStringValue(key, u"SocketPath", socket), ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

struct DownCase {
    const char* name;
    DWORD auto_connect;
    const char* logout_text; // null: any text the gateway link gave

    friend void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }
};

constexpr DownCase kDownCases[] = {
    {"registration at the Logon fails with the link's reason", 0, nullptr},
    {"an auto-connected trader without its link refuses the Logon", 1, "MVR Connection error."},
};

class GatewayDownTest : public LinkComponentTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(GatewayDownTest, TheLogonIsRefusedWithALogoutThatSaysWhy) {
    {
        const DownCase& c = GetParam();
        GatewayDown();
        SetNumber(kTraderSection, u"AutoConnect", c.auto_connect);
        ASSERT_EQ(Start(), S_OK);
        const auto logout = RefusedLogon(1);
        ASSERT_TRUE(logout) << [&] {
            std::string all;
            for (const auto& m : hook_->Messages())
                all += std::to_string(m.type) + " " + m.Value(58) + "; ";
            return all;
        }();
        if (c.logout_text)
            EXPECT_EQ(logout->Value(58), c.logout_text);
        else
            EXPECT_NE(logout->Value(58), "MVR Connection error.");
        EXPECT_NE(logout->Value(58), "<none>");
        EXPECT_EQ(State(), 1);
    }
}

// The production component has no link of its own making: a gateway on another machine
// without client settings cannot be reached, and the Logon is refused with the reason.
TEST_F(LinkComponentTest, TheComponentReachesOnlyARealGateway) {
    ASSERT_EQ(CallExport("libMVR5_Trader.so", "DllRegisterServer"), S_OK);
    SetString(kTraderSection, u"KOV_Server", u"elsewhere.invalid");
    ASSERT_EQ(Start(classes::kKOV5_Trader.clsid), S_OK);
    const auto logout = RefusedLogon(1);
    ASSERT_TRUE(logout);
    EXPECT_NE(logout->Value(58), "<none>");
    EXPECT_EQ(State(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayDownTest, ::testing::ValuesIn(kDownCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace mvr::trader::test
