// The component loaded by class id over a real PostgreSQL server and a sample schema.
#include "trader_fixture.h"
#include "trading_server.h"

#include <fstream>

namespace mvr::dbtrader::test {
namespace {

class PostgresTest : public TraderTest, protected TradingServer {
protected:
    static void SetUpTestSuite() { StartServer(); }
    static void TearDownTestSuite() { StopServer(); }

    void SetUp() override {
        if (!failure.empty())
            FAIL() << failure;
        if (!server)
            GTEST_SKIP() << skip;
        TraderTest::SetUp();
        ASSERT_EQ(CallExport("libDbTrader.so", "DllRegisterServer"), S_OK);
        // OraTNS names a service of this file.
        const auto admin = Prepare(dir_);
        config_->Set(kTrader, u"OraTNS", u"trading");
        config_->Set(kTrader, u"OraUserName", text::Widen(admin.user));
        config_->Set(kTrader, u"OraPassword", text::Widen(admin.password));
        ASSERT_EQ(CoCreateInstance(classes::kDbTrader.clsid, nullptr, CLSCTX_ALL, ITrader::iid,
                                   component_.PutVoid()),
                  S_OK);
    }
    void TearDown() override {
        if (component_)
            component_->Terminate(VARIANT_FALSE);
        component_.Reset();
        ::unsetenv("PGSERVICEFILE");
        if (server)
            TraderTest::TearDown();
    }

    // Initialize and the host's first read of the state.
    HRESULT StartComponent() {
        Bstr comp, sub;
        const HRESULT hr = component_->Initialize(config_.Get(), Bstr(kScheduler).Get(),
                                                  hook_.Get(), comp.Put(), sub.Put());
        LONG state = 0;
        if (SUCCEEDED(hr))
            component_->get_StateId(&state);
        return hr;
    }
    std::vector<db::Row> Query(const std::string& sql) {
        db::PgClient client;
        client.Connect(server->Superuser("trading"));
        return client.Execute(sql, {});
    }

    ComPtr<ITrader> component_;
};

TEST_F(PostgresTest, RowsOfTheInboxReachTheHostAndRoutedMessagesLandInTheOutbox) {
    ASSERT_EQ(StartComponent(), S_OK);
    server->Run("trading", "INSERT INTO inbox (scheduler, body) VALUES "
                           "('S1', E'35=D\\x0149=DBT\\x0156=CLIENT1\\x0111=PG1\\x01'), "
                           "('S1', E'35=D\\x0149=DBT\\x0156=CLIENT1\\x0111=PG2\\x01'), "
                           "('S2', E'35=D\\x0149=DBT\\x0156=CLIENT1\\x0111=OTHER\\x01')");
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= 2; }));
    const auto seen = hook_->Messages();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].order, u"PG1");
    EXPECT_EQ(seen[1].order, u"PG2");

    ISMessage* m = Message("35=D|49=CLIENT1|56=DBT|57=DESK|11=IN-1|58=it's 100% \"quoted\"|");
    ASSERT_EQ(component_->NewMessages(1, &m), S_OK); // addressed to the trader: it ends it
    ASSERT_TRUE(WaitFor([&] {
        return db::DecodeInt32(Query("SELECT count(*)::int FROM outbox").front()[0]) == 1;
    }));
    const auto row = Query("SELECT vals[array_position(ids, 11)]::bytea, "
                           "vals[array_position(ids, 58)]::bytea, scheduler::bytea FROM outbox");
    EXPECT_EQ(row.front()[0], "IN-1");
    EXPECT_EQ(row.front()[1], "it's 100% \"quoted\""); // bound, never spliced
    EXPECT_EQ(row.front()[2], "S1");

    ASSERT_EQ(component_->Terminate(VARIANT_FALSE), S_OK);
    const auto sessions =
        Query("SELECT count(*)::int FROM sessions WHERE scheduler = 'S1' AND event = 'end'");
    EXPECT_EQ(db::DecodeInt32(sessions.front()[0]), 2);
    LONG state = 0;
    component_->get_StateId(&state);
    EXPECT_EQ(state, 1);
}

// Terminate cancels a fetch in progress, which takes its connection with it; the database
// must still learn that both sessions ended.
TEST_F(PostgresTest, TerminateDuringAFetchStillEndsBothSessions) {
    config_->Set(kTrader, u"OraGetMessage",
                 u"SELECT g.* FROM db_get($1) g, pg_sleep(60) /* %d %d %d */");
    ASSERT_EQ(StartComponent(), S_OK);
    ASSERT_TRUE(WaitFor([&] {
        return db::DecodeInt32(Query("SELECT count(*)::int FROM pg_stat_activity WHERE "
                                     "state = 'active' AND query LIKE '%pg_sleep(60)%' AND "
                                     "pid <> pg_backend_pid()")
                                   .front()[0]) == 1;
    }));
    ASSERT_EQ(component_->Terminate(VARIANT_FALSE), S_OK);
    const auto ends = Query("SELECT side, count(*)::int FROM sessions WHERE scheduler = 'S1' "
                            "AND event = 'end' GROUP BY side ORDER BY side");
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& side : ends)
        EXPECT_EQ(db::DecodeInt32(side[1]), 1);
    // The server notices the dropped line only when the sleep ends; its locks would hold
    // up the next test's start until then.
    Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
          "'%pg_sleep(60)%' AND pid <> pg_backend_pid()");
}

// A fetch that waits in the database for its messages longer than any other statement may
// take is bounded by FetchTimeout alone; one that waits longer still is taken again, and
// the trader goes on.
TEST_F(PostgresTest, AFetchThatWaitsInTheDatabaseHasItsOwnBoundAndIsTakenAgain) {
    server->Run("trading", "CREATE TABLE fetch_wait (seconds float8)");
    server->Run("trading", "INSERT INTO fetch_wait VALUES (0.6)");
    config_->Set(kTrader, u"StatementTimeout", ULONG{300});
    config_->Set(kTrader, u"FetchTimeout", ULONG{1500});
    config_->Set(kTrader, u"OraGetMessage",
                 u"SELECT g.* FROM pg_sleep((SELECT seconds FROM fetch_wait)), db_get($1) g "
                 u"/* %d %d %d */");
    ASSERT_EQ(StartComponent(), S_OK);
    const auto deliver = [&](const char* order) {
        server->Run("trading", std::string("INSERT INTO inbox (scheduler, body) VALUES ('S1', "
                                           "E'35=D\\x0149=DBT\\x0156=CLIENT1\\x0111=") +
                                   order + "\\x01')");
        return WaitFor([&] {
            for (const auto& m : hook_->Messages())
                if (m.order == text::Widen(order))
                    return true;
            return false;
        });
    };
    EXPECT_TRUE(deliver("W1")); // each fetch waits twice the bound of the other statements
    server->Run("trading", "UPDATE fetch_wait SET seconds = 3");
    ASSERT_TRUE(WaitFor([&] { return config_->Traced("did not end within 1500 ms"); }));
    server->Run("trading", "UPDATE fetch_wait SET seconds = 0");
    EXPECT_TRUE(deliver("W2"));
    LONG state = 0;
    component_->get_StateId(&state);
    EXPECT_EQ(state, 3);
    EXPECT_TRUE(hook_->Fatal().empty());
}

} // namespace
} // namespace mvr::dbtrader::test
