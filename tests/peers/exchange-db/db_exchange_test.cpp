// mvr-fake-exchange-db's sessions as rows in and rows out: the login, orders answered with
// the exchange's reports, the numbering of both streams and resends, on both connections'
// frame lengths; and its command line.
#include "db/scripted_client.h"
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
    DbExchangeTest() : exchange_(Options(), stdout) {}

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

// The rows as the server gives them: connection (binary int4) and text (binary bytea).
mvr::db::Row InboxRow(int cid, const std::string& text) {
    const auto u = static_cast<std::uint32_t>(cid);
    const std::string be{static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                         static_cast<char>(u >> 8), static_cast<char>(u)};
    return {be, text};
}

// A pass whose answers cannot be written is rolled back in the database: the same rows come
// again and are answered once, as if the failed pass had never been.
TEST(DbExchangePassTest, AFailedPassLeavesNothingBehindAndTheRowsAreAnsweredOnce) {
    auto database = mvr::db::ScriptedDatabase::Make();
    bool fail_insert = true;
    database->OnExecute([&](const mvr::db::ScriptedCall& call) -> std::vector<mvr::db::Row> {
        if (call.sql.find("DELETE FROM ctci_inbox") != std::string::npos)
            return {InboxRow(1, GatewayControl(1, 407, "pw1")),
                    InboxRow(1, GatewayFrame(1, 1, NewOrder("A1")))};
        if (call.sql.find("INSERT") != std::string::npos && fail_insert)
            throw mvr::db::DbError("disk full");
        return {};
    });
    auto client = database->NewClient();
    client->Connect({});
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    DbExchangeOptions options;
    options.service = "exchange";
    options.password = "pw1";
    DbExchange exchange(options, out);
    EXPECT_THROW(exchange.Pass(*client), mvr::db::DbError);
    fail_insert = false;
    if (!client->IsConnected())
        client->Connect({});
    const auto inserts_before = database->CallsWith("INSERT").size();
    EXPECT_TRUE(exchange.Pass(*client));

    std::vector<std::string> written;
    const auto calls = database->CallsWith("INSERT");
    for (auto it = calls.begin() + static_cast<long>(inserts_before); it != calls.end(); ++it)
        written.push_back(std::get<mvr::db::Bytea>(it->params.at(1)).bytes);
    ASSERT_EQ(written.size(), 3u); // 510, 508, one reply
    EXPECT_EQ(written[1].substr(12, 8), "00000000");
    const auto reply = ReadFrame(1, std::string_view(written[2]).substr(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sequence, 1u);
    std::rewind(out);
    std::string said;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        said += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(said.find("LOGIN"), said.rfind("LOGIN")) << said;
    EXPECT_NE(said.find("cid=1 REPLY seq=00000001"), std::string::npos) << said;
}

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
