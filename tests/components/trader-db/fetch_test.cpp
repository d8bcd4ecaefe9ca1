// Rows of the fetch statement become messages handed to the host.
#include "trader_fixture.h"

#include <atomic>

namespace mvr::dbtrader::test {
namespace {

using FetchTest = TraderTest;

// Six rows go in and three come out (A1, A4, A5). A1 loses its framing fields, so it carries no
// BeginString. A4 keeps only the fields before 30001, so the later 11 never overrides A1-style
// ordering. The three rows that are not delivered ("35=D", the cut-short A2 and the A3 row without
// a MsgType) match the three "Error parsing ORA message." reports. Bad rows leave the trader in
// state 3 with no fatal report.
TEST_F(FetchTest, DeliversEachGoodRowAndSkipsTheBadOnesWithAReport) {
    Queue({"8=FIX.4.4|9=20|35=D|11=A1|56=X|10=000|", // framing fields dropped
           "35=D",                                   // too short: refused
           "35=D|11=A2|56=X",                        // cut short: reported, not delivered
           "11=A3|56=X|",                            // no MsgType: not classified
           "35=D|11=A4|30001=z|11=ignored|",         // 30001 ends the text
           "35=D|11=A5|56=X|"});
    ASSERT_EQ(Start(), S_OK);
    // The wait asks for at least three so it cannot hang on a surplus; the exact check that
    // follows then catches any extra delivery.
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= 3; }));
    const auto seen = hook_->Messages();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].order, u"A1");
    EXPECT_FALSE(seen[0].has_begin_string);
    EXPECT_EQ(seen[1].order, u"A4");
    EXPECT_EQ(seen[2].order, u"A5");
    EXPECT_EQ(config_->Errors("Invalid message. Message is :35=D"), 1u);
    EXPECT_EQ(config_->Errors("Error trying to parse FIX Message: 35=D"), 1u);
    EXPECT_EQ(config_->Errors("IProtocol::GetMessageType error."), 1u);
    EXPECT_EQ(config_->Errors("Error parsing ORA message."), 3u);
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(hook_->Fatal().empty());
}

// The statement reports two rows plus the bias of 5, so it claims 7 while returning 2. Reading
// stops at the rows that really came back.
TEST_F(FetchTest, TrustsTheCountOnlyAsFarAsTheRowsReturned) {
    count_bias_ = 5; // the statement claims five rows more than it returns
    Queue({"35=D|11=B1|", "35=D|11=B2|"});
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= 2; }));
    // Waiting for a third db_get shows that later fetch cycles ran after the short result. No
    // phantom message and no failure came of them.
    ASSERT_TRUE(WaitFor([&] { return Count("db_get") >= 3; }));
    EXPECT_EQ(hook_->Messages().size(), 2u);
    EXPECT_EQ(State(), 3);
}

// A hand-over the hook refuses moves the trader to state 5 and sends one fatal report. The session
// is still ended, as the db_term call shows.
TEST_F(FetchTest, ARefusedHandOverFailsTheGetThread) {
    hook_->Refuse();
    Queue({"35=D|11=C1|"});
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return State() == 5; }));
    ASSERT_TRUE(WaitFor([&] { return !hook_->Fatal().empty(); }));
    EXPECT_EQ(hook_->Fatal().front().second, "DbTrader cannot get messages from MO");
    EXPECT_EQ(config_->Errors("IListenerHook::NewMessage error"), 1u);
    EXPECT_TRUE(WaitFor([&] { return Count("db_term($1, $2)") >= 1; }));
}

TEST_F(FetchTest, ADatabaseErrorFailsTheThreadWithTheDatabaseText) {
    // Only the fetch throws. Every other statement gets its scripted answer, so the failure is the
    // fetch's alone.
    db_->OnExecute([this](const db::ScriptedCall& call) -> std::vector<db::Row> {
        if (call.sql.find("db_get") != std::string::npos)
            throw db::DbError("relation \"inbox\" does not exist");
        return Answer(call);
    });
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return State() == 5; }));
    // The database's own error text is what reaches the report.
    EXPECT_TRUE(WaitFor([&] { return config_->Errors("relation \"inbox\" does not exist") >= 1; }));
}

// The fetch has a bound of its own (it may wait in the database for messages); every other
// statement has the statement bound; a fetch that runs out of time is taken again.
TEST_F(FetchTest, AFetchOutOfTimeIsTakenAgainWithinItsOwnBound) {
    // Two timeouts are set deliberately apart (120000 ms for the fetch, 4000 ms for everything
    // else) so that the per-call check below can tell them apart.
    config_->Set(kTrader, u"FetchTimeout", ULONG{120'000});
    config_->Set(kTrader, u"StatementTimeout", ULONG{4'000});
    std::atomic<int> fetches{0};
    db_->OnExecute([&](const db::ScriptedCall& call) -> std::vector<db::Row> {
        // The first and second fetches time out; the third runs normally and delivers T1. The
        // trader neither fails nor stops.
        if (call.sql.find("db_get") != std::string::npos && ++fetches <= 2)
            throw db::DbTimeout("the call timed out");
        return Answer(call);
    });
    Queue({"35=D|11=T1|56=X|"});
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return hook_->Messages().size() >= 1; }));
    EXPECT_EQ(hook_->Messages().front().order, u"T1");
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(hook_->Fatal().empty());
    // The trace quotes the FetchTimeout value in milliseconds.
    EXPECT_TRUE(config_->Traced("The fetch did not end within 120000 ms (FetchTimeout)"));
    for (const auto& call : db_->Calls()) {
        const bool fetch = call.sql.find("db_get") != std::string::npos;
        EXPECT_EQ(call.timeout, std::chrono::milliseconds(fetch ? 120'000 : 4'000)) << call.sql;
    }
}

// The scheduler name "S1" is bound as the one parameter rather than spliced into the text. The
// comment's three numbers are the sizes written into the statement text.
TEST_F(FetchTest, BindsTheSchedulerNameAndCompletesTheSizes) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_get") >= 1 && Count("db_init") >= 2; }));
    const auto call = db_->CallsWith("db_get").front();
    EXPECT_EQ(call.sql, "SELECT * FROM db_get($1) /* 128 4000 256 */");
    ASSERT_EQ(call.params.size(), 1u);
    EXPECT_EQ(std::get<std::string>(call.params[0]), "S1");
    const auto init = db_->CallsWith("db_init");
    ASSERT_GE(init.size(), 2u);
    std::vector<std::int32_t> sides;
    for (const auto& c : init)
        sides.push_back(std::get<std::int32_t>(c.params[1]));
    // The two sessions may run db_init in either order, so the bound sides are sorted before they
    // are compared with {1, 2}.
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides, (std::vector<std::int32_t>{1, 2}));
}

} // namespace
} // namespace mvr::dbtrader::test
