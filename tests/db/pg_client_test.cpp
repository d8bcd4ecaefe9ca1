// The database client against a real server started for this test program.
#include "db/pg_client.h"
#include "tests/peers/exchange-db/pg_test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using mvr::db::ByteaArray;
using mvr::db::DbError;
using mvr::db::Int32Array;
using mvr::db::Param;
using mvr::db::PgClient;
using mvr::db::TextArray;

// Spaces, quotes and connection-string keywords, which must reach the server as they are.
constexpr const char* kOddPassword = "p w'=x host=/nowhere dbname=evil";

// Every test of the suite shares one server, held in the static members. Each test gets a new
// client connected as the app role.
class PgClientTest : public ::testing::Test {
protected:
    // The server, the skip reason and the failure text are statics, so one start-up outcome is
    // seen by every test in the suite.
    static void SetUpTestSuite() {
        server_ = exchange_db::StartSuiteServer(&Prepare, skip_, failure_);
    }
    static void Prepare(exchange_db::PgTestServer& server) {
        // Doubling the single quote is SQL's escape for a quote, so the role's password equals
        // kOddPassword character for character.
        server.Run("postgres",
                   "CREATE ROLE app LOGIN PASSWORD 'p w''=x host=/nowhere dbname=evil'");
        server.Run("postgres", "CREATE TABLE kept (v integer)");
        server.Run("postgres", "GRANT ALL ON kept TO app");
        // The procedure has an OUT parameter, so a CALL to it answers with a one-row result that
        // holds b.
        server.Run("postgres", "CREATE PROCEDURE doubled(a integer, OUT b integer) "
                               "LANGUAGE plpgsql AS $$ BEGIN b := a * 2; END $$");
    }
    static void TearDownTestSuite() { server_.reset(); }
    // The failure text is checked before the missing server, so a start that broke fails each test
    // instead of quietly skipping it.
    void SetUp() override {
        if (!failure_.empty())
            FAIL() << failure_;
        if (!server_)
            GTEST_SKIP() << skip_;
        // Only user and password replace the superuser's values, so the connection succeeds only
        // if the odd password reaches the server unaltered.
        params_ = server_->Superuser();
        params_.user = "app";
        params_.password = kOddPassword;
        client_.Connect(params_);
    }

    static inline std::unique_ptr<exchange_db::PgTestServer> server_;
    static inline std::string skip_;
    static inline std::string failure_;
    mvr::db::ConnectParams params_;
    PgClient client_;
};

// Each case changes one field of working parameters. The connection must then fail without an
// error text that repeats any part of the password.
TEST_F(PgClientTest, LogonValuesAreNeverReadAsConnectionText) {
    EXPECT_TRUE(client_.IsConnected());
    struct Case {
        const char* what;
        // A pointer to a ConnectParams string member lets each case overwrite a different field of
        // its own copy of params_.
        std::string mvr::db::ConnectParams::*field;
        std::string value;
    };
    const Case cases[] = {
        {"wrong password", &mvr::db::ConnectParams::password, "p w'=x"},
        {"dbname with keywords", &mvr::db::ConnectParams::dbname, "postgres user=postgres"},
        {"unknown service", &mvr::db::ConnectParams::service, "nosuchservice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto params = params_;
        params.*c.field = c.value;
        PgClient other;
        try {
            other.Connect(params);
            ADD_FAILURE() << "connected";
        } catch (const DbError& e) {
            // "p w'" is the start of both the real and the wrong password, so npos shows that
            // neither appears in the message.
            EXPECT_EQ(std::string(e.what()).find("p w'"), std::string::npos) << e.what();
        }
        // A failed Connect leaves the client unconnected rather than half open.
        EXPECT_FALSE(other.IsConnected());
    }
}

TEST_F(PgClientTest, ArraysPassEveryByteAndComeBackFromTheResultRow) {
    std::string all_bytes;
    // All 256 byte values in order, including zero and 0xFF.
    for (int b = 0; b < 256; ++b)
        all_bytes.push_back(static_cast<char>(b));
    // The three elements are every byte, an empty element and a long run of one byte with the high
    // bit set.
    const std::vector<std::string> rows{all_bytes, "", std::string(32766, '\xB6')};
    // The parameters cover an array with an empty element, the int32 extremes around zero up to
    // 2147483647, text with a space, and an empty array.
    const Param params[] = {ByteaArray{rows}, Int32Array{{-1, 0, 2147483647}},
                            TextArray{{"a", "b c"}}, ByteaArray{}};
    // The placeholders $1 to $4 bind the parameters in order, and the single row returns them as
    // columns 0 to 3.
    const auto result = client_.Execute("SELECT $1, $2, $3, $4", params);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(mvr::db::DecodeByteaArray(result[0][0]), rows);
    EXPECT_EQ(mvr::db::DecodeInt32Array(result[0][1]),
              (std::vector<std::int32_t>{-1, 0, 2147483647}));
    EXPECT_EQ(mvr::db::DecodeTextArray(result[0][2]), (std::vector<std::string>{"a", "b c"}));
    EXPECT_TRUE(mvr::db::DecodeByteaArray(result[0][3]).empty());

    const Param in[] = {std::int32_t{21}};
    // NULL fills the position of the OUT argument. The CALL's row then carries b = 21 * 2 = 42.
    const auto out = client_.Execute("CALL doubled($1, NULL)", in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(mvr::db::DecodeInt32(out[0][0]), 42);
}

TEST_F(PgClientTest, TransactionsCommitRollBackAndReportErrors) {
    const Param one[] = {std::int32_t{1}};
    const Param two[] = {std::int32_t{2}};
    // The rolled-back insert of 1 leaves no row, and the committed insert of 2 is the only one.
    // That gives a count of 1 and a max of 2.
    client_.Begin();
    client_.Execute("INSERT INTO kept VALUES ($1)", one);
    client_.Rollback();
    client_.Begin();
    client_.Execute("INSERT INTO kept VALUES ($1)", two);
    client_.Commit();
    // count(*) is bigint in PostgreSQL. The cast to int4 lets DecodeInt32 read it.
    auto rows = client_.Execute("SELECT count(*)::int4, max(v) FROM kept", {});
    EXPECT_EQ(mvr::db::DecodeInt32(rows[0][0]), 1);
    EXPECT_EQ(mvr::db::DecodeInt32(rows[0][1]), 2);

    client_.Begin();
    try {
        client_.Execute("SELECT 1 / 0", {});
        ADD_FAILURE() << "no error";
    } catch (const DbError& e) {
        // 22012 is the standard SQLSTATE for division by zero.
        EXPECT_EQ(e.State(), "22012");
    }
    // The transaction broke on the division, so Commit must throw rather than return.
    EXPECT_THROW(client_.Commit(), DbError); // a failed transaction never reports success
    // After the refused Commit, the same client accepts statements again.
    rows = client_.Execute("SELECT 1::int4", {});
    EXPECT_EQ(mvr::db::DecodeInt32(rows[0][0]), 1);
}

TEST_F(PgClientTest, EveryCallIsBoundedByItsTimeoutOrAnInterrupt) {
    // A statement past its time-out is cancelled on the server; the line stays usable.
    params_.call_timeout = std::chrono::milliseconds(300);
    // Connecting again makes the new call_timeout take effect on this client.
    client_.Connect(params_);
    // pg_sleep(60) far exceeds the 300 ms limit, so Execute throws long before the sleep ends.
    EXPECT_THROW(client_.Execute("SELECT pg_sleep(60)", {}), DbError);
    EXPECT_EQ(mvr::db::DecodeInt32(client_.Execute("SELECT 7::int4", {})[0][0]), 7);

    // Another thread interrupts a long call; calls fail until the interrupt is cleared.
    params_.call_timeout = std::chrono::seconds(120);
    client_.Connect(params_);
    // After 200 ms the other thread interrupts, while the main thread is blocked in the 60-second
    // sleep.
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        client_.Interrupt();
    });
    EXPECT_THROW(client_.Execute("SELECT pg_sleep(60)", {}), DbError);
    // Joining here means Interrupt has returned before client_ is used again from this thread.
    interrupter.join();
    // The interrupt stays set after the call it broke, so even a trivial statement is refused.
    EXPECT_THROW(client_.Execute("SELECT 1", {}), DbError);
    client_.ClearInterrupt();
    // The test connects again after clearing the interrupt before it expects a normal answer.
    client_.Connect(params_);
    EXPECT_EQ(mvr::db::DecodeInt32(client_.Execute("SELECT 8::int4", {})[0][0]), 8);
}

} // namespace
