// mvr-fake-exchange-db's sessions as rows in and rows out: the login, orders answered with
// the exchange's reports, the numbering of both streams and resends, on both connections'
// frame lengths; and its command line.
#include "tests/peers/exchange-db/db_exchange.h"
#include "tests/peers/exchange-db/exchange_relay.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace exchange_db {
namespace {

constexpr int kFirm = 4444;

// A 31-character control text of the gateway.
std::string GatewayControl(int sequence, int code, const std::string& data = {}) {
    return "C" + ExchangeControl(static_cast<std::uint32_t>(sequence), code, kFirm, data);
}

// A new order as the gateway stamps it, long enough for its report.
std::string NewOrder(const std::string& client_order_id) {
    std::string text = "MB 23AC" + std::string("M001TRD01000042XATH");
    text.resize(253, ' ');
    text.replace(154, client_order_id.size(), client_order_id);
    return text;
}

std::string GatewayFrame(int cid, std::uint32_t sequence, const std::string& payload,
                         bool resent = false) {
    return "D" + ExchangeFrame(cid, sequence, kFirm, payload, resent);
}

class DbExchangeTest : public ::testing::TestWithParam<int> {
protected:
    DbExchangeTest() : exchange_(Options(), std::tmpfile()) {}

    static DbExchangeOptions Options() {
        DbExchangeOptions options;
        options.service = "exchange";
        options.firm = kFirm;
        options.password = "pw1";
        return options;
    }

    DbExchange::Rows Take(const std::string& row) {
        DbExchange::Rows out;
        exchange_.Take(GetParam(), row, out);
        for (const auto& [cid, text] : out)
            EXPECT_EQ(cid, GetParam());
        return out;
    }
    void LogIn() {
        const auto answer = Take(GatewayControl(1, 407, "pw1"));
        ASSERT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer[0].second.substr(5, 3), "510");
        EXPECT_EQ(answer[1].second.substr(5, 3), "508");
    }
    // The reply frames among `rows`.
    std::vector<ReceivedFrame> Frames(const DbExchange::Rows& rows) const {
        std::vector<ReceivedFrame> out;
        for (const auto& [cid, text] : rows) {
            if (text[0] != 'D')
                continue;
            auto frame = ReadFrame(cid, std::string_view(text).substr(1));
            EXPECT_TRUE(frame) << text;
            if (frame)
                out.push_back(*frame);
        }
        return out;
    }

    DbExchange exchange_;
};

TEST_P(DbExchangeTest, ALoginWithAWrongPasswordOrFirmIsRefused) {
    for (const auto& login :
         {GatewayControl(1, 407, "nope"), "C" + ExchangeControl(1, 407, 1234, "pw1")}) {
        const auto answer = Take(login);
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].second.substr(5, 3), "511");
    }
    // Without a login no order is taken.
    EXPECT_TRUE(Take(GatewayFrame(GetParam(), 1, NewOrder("A1"))).empty());
}

TEST_P(DbExchangeTest, EachOrderInSequenceGetsTheExchangesReportOnce) {
    LogIn();
    const auto first = Frames(Take(GatewayFrame(GetParam(), 1, NewOrder("A1"))));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].sequence, 1u);
    EXPECT_EQ(first[0].flag, ' ');
    EXPECT_EQ(first[0].payload.substr(0, 2), "TB");
    EXPECT_NE(first[0].payload.find("A1"), std::string::npos);
    // The same frame again, resent or not, is no new order.
    EXPECT_TRUE(Take(GatewayFrame(GetParam(), 1, NewOrder("A1"), true)).empty());
    // A gap is asked for again, and the order after it is not answered.
    const auto gap = Take(GatewayFrame(GetParam(), 3, NewOrder("A3")));
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_EQ(gap[0].second.substr(5, 3), "509");
    EXPECT_EQ(gap[0].second.substr(12, 16), "0000000200000003");
    const auto second = Frames(Take(GatewayFrame(GetParam(), 2, NewOrder("A2"))));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].sequence, 2u);
}

TEST_P(DbExchangeTest, TheLastReceivedNumberBringsTheMissedRepliesAgainFlaggedResent) {
    LogIn();
    Take(GatewayFrame(GetParam(), 1, NewOrder("A1")));
    Take(GatewayFrame(GetParam(), 2, NewOrder("A2")));
    // The gateway logs in again having seen our first reply only.
    LogIn();
    const auto resent = Frames(Take(GatewayControl(2, 406, "00000001")));
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].sequence, 2u);
    EXPECT_EQ(resent[0].flag, 'Y');
    // The login's last received number carries the gateway's orders over.
    const auto login = Take(GatewayControl(3, 407, "pw1"));
    ASSERT_EQ(login.size(), 2u);
    EXPECT_EQ(login[1].second.substr(12, 8), "00000002");
}

TEST_P(DbExchangeTest, RowsThatAreNeitherControlNorDataAreRefusedWithoutAnAnswer) {
    LogIn();
    for (const std::string row : {"XOWV", "Zjunk",
                                  "D\x01"
                                  "999 junk\x03",
                                  "Cshort"})
        EXPECT_TRUE(Take(row).empty()) << row;
}

INSTANTIATE_TEST_SUITE_P(Connections, DbExchangeTest, ::testing::Values(1, 2));

struct OptionCase {
    std::vector<std::string> args;
    bool accepted;
    const char* message_part;
};

TEST(DbExchangeOptionsTest, TheCommandLineIsCheckedAndNeverTakesTheDatabasePassword) {
    const OptionCase cases[] = {
        {{"--service", "exchange", "--firm", "4444", "--venue", "ABCD", "--instrument", "ALPHA"},
         true,
         ""},
        {{}, false, "--service is required"},
        {{"--service", "exchange", "--firm", "12345"}, false, "from 0 to 9999"},
        {{"--service", "exchange", "--instrument", "ALPHA"}, false, "needs a --venue"},
        {{"--service", "exchange", "--db-password", "x"}, false, "unknown option"},
        {{"--service"}, false, "needs a value"},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseDbExchangeOptions(c.args);
        EXPECT_EQ(parsed.options.has_value(), c.accepted) << parsed.message;
        EXPECT_NE(parsed.message.find(c.message_part), std::string::npos) << parsed.message;
    }
    const auto parsed =
        ParseDbExchangeOptions({"--service", "s", "--venue", "V", "--instrument", "I"});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->instruments, std::vector<std::string>{"I"});
}

} // namespace
} // namespace exchange_db
