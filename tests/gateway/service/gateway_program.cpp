#include "tests/gateway/service/gateway_program.h"

#include "tests/peers/exchange/exchange_texts.h"

namespace mvr4::server::program {

std::u16string PortText(std::uint16_t port) {
    return mvr::text::FromUtf8(std::to_string(port));
}

std::string Reply(char user) {
    std::string text(230, 'r');
    text.replace(0, 2, "TB");
    text[4] = '3';
    text[5] = user;
    text[222] = 'C';
    return text;
}

void ForegroundTest::StartAndLogIn() {
    gateway_ = std::make_unique<mvr::test::BackgroundProcess>(
        std::vector<std::string>{(mvr::test::BinaryDir() / "KOV_Service").string()},
        dir_.Path() / "gateway.out");
    ASSERT_TRUE(gateway_->Started());
    // The worker connects on its own (AutoConnect) and logs in.
    ASSERT_TRUE(exchange_.AcceptControl(60000)) << AllLogged();
    ASSERT_TRUE(exchange_.ConnectData(data_port_));
    const auto login = exchange_.ReadControl(30000);
    ASSERT_TRUE(login) << AllLogged();
    EXPECT_EQ(mvr::peers::ControlCode(*login), mvr::peers::kLogin);
    EXPECT_EQ(login->substr(11, 8), "s3cret  ");
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(1, 510, kFirm)));
    ASSERT_TRUE(exchange_.SendControl(mvr::peers::ExchangeControl(2, 508, kFirm, "00000000")));
    const auto request = exchange_.ReadControl(30000);
    ASSERT_TRUE(request) << AllLogged();
    EXPECT_EQ(mvr::peers::ControlCode(*request), mvr::peers::kLastReceivedRequest);
    EXPECT_TRUE(mvr::test::WaitFor([&] { return Logged("Service started. Version: 3.0.2"); }))
        << AllLogged();
}

int ForegroundTest::Count(std::string_view text) const {
    const auto entries = mvr::eventlog::ReadEntries(dir_.EventLog());
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.text.find(text) != std::string::npos;
    }));
}

} // namespace mvr4::server::program
