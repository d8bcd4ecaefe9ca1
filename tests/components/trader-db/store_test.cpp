// Messages routed to the trader become rows of the store statement.
#include "trader_fixture.h"

namespace mvr::dbtrader::test {
namespace {

using StoreTest = TraderTest;

// Three orders to CompID X go in one batch and each becomes its own db_put call. Its parameters
// are the scheduler name S1, an int array of tag numbers and a text array of values at matching
// positions, so tag 11 of the first message is found by its index in the ids. Keep-alive calls
// then carry an empty id array.
TEST_F(StoreTest, StoresEachMessageAsTablesOfIdsAndValuesThenKeepsAlive) {
    ASSERT_EQ(Start(), S_OK);
    ISMessage* m[3] = {Message("35=D|49=CL|56=X|34=7|11=O1|"),
                       Message("35=D|49=CL|56=X|34=8|11=O2|"),
                       Message("35=D|49=CL|56=X|34=9|11=O3|")};
    ASSERT_EQ(trader_->NewMessages(3, m), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_put") == 3; }));
    for (ISMessage* message : m) { // addressed elsewhere: still the other consumer's
        message->Terminate();
        message->Release();
    }
    const auto put = db_->CallsWith("db_put").front();
    ASSERT_EQ(put.params.size(), 3u);
    EXPECT_EQ(std::get<std::string>(put.params[0]), "S1");
    const auto& ids = std::get<db::Int32Array>(put.params[1]).items;
    const auto& values = std::get<db::TextArray>(put.params[2]).items;
    ASSERT_EQ(ids.size(), values.size());
    const auto at = std::find(ids.begin(), ids.end(), 11);
    ASSERT_NE(at, ids.end());
    EXPECT_EQ(values[static_cast<std::size_t>(at - ids.begin())], "O1");
    EXPECT_TRUE(WaitFor([&] { return Count("db_alive") >= 3; }));
    const auto alive = db_->CallsWith("db_alive").front();
    EXPECT_TRUE(std::get<db::Int32Array>(alive.params[1]).items.empty());
    // The trace names a stored message by its 35 and 34 values.
    EXPECT_TRUE(config_->Traced("Message delivered to Oracle: 35=D, 34=7"));
}

// The host routes by CompID alone: what names this trader in 56 (or has no 56) reaches no one
// else, so it ends here whatever its 57 and whether or not it could be stored.
TEST_F(StoreTest, EndsOnlyTheMessagesAddressedToItself) {
    struct Case {
        const char* sub_id;
        std::string body;
        bool ended;
    };
    // 520 fields of tag 58 plus the header exceed the 512-field limit, so this message is never
    // stored, yet it is still ended here.
    std::string unstorable = "35=D|49=CL|56=DBT|";
    for (int i = 0; i < 520; ++i)
        unstorable += "58=t|";
    // With SubID "*" any 57 matches; only a 56 other than DBT, the configured CompID, leaves the
    // message unended.
    const Case cases[] = {
        {"DESK", "35=D|49=CL|56=DBT|57=DESK|11=1|", true},
        {"DESK", "35=D|49=CL|56=DBT|57=OTHER|11=2|", true},
        {"DESK", "35=D|49=CL|56=OTHER|57=DESK|11=3|", false},
        {"DESK", "35=D|49=CL|11=4|", true}, // no 56 or 57: ours
        {"*", "35=D|49=CL|56=DBT|57=ANY|11=5|", true},
        {"*", "35=D|49=CL|56=ELSE|57=ANY|11=6|", false},
        {"DESK", unstorable, true},
    };
    for (const auto& c : cases) {
        config_->Set(kTrader, u"SubID", text::Widen(c.sub_id));
        ASSERT_EQ(Start(), S_OK);
        auto spy = SpyMessage::Create(Message(c.body));
        spy->AddRef(); // the test's own hold, beside the one handed over
        ISMessage* raw = spy.Get();
        trader_->NewMessages(1, &raw);
        // Terminate is checked right after NewMessages returns, with no wait, so ending happens
        // during the call.
        EXPECT_EQ(spy->terminated.load(), c.ended ? 1 : 0) << c.sub_id << " " << c.body;
        if (!c.ended)
            raw->Release(); // the other consumer's end
        // The unstorable message produces no db_put, so waiting for one would time out.
        if (c.body != unstorable) {
            ASSERT_TRUE(WaitFor([&] { return Count("db_put") >= 1; }));
        }
        // Each case gets a fresh scripted database and trader, with Answer registered again, since
        // Start runs anew at the top of the loop.
        trader_->Terminate(VARIANT_FALSE);
        db_ = db::ScriptedDatabase::Make();
        db_->OnExecute([this](const db::ScriptedCall& call) { return Answer(call); });
        trader_ = CDbTrader::Create([db = db_] { return db->NewClient(); });
    }
}

// A message of over 512 fields and one whose 58 value is 128 bytes long each give one error while
// the third is stored; the trader stays in state 3 with no fatal report.
TEST_F(StoreTest, RefusesAMessageThatDoesNotFitTheTablesAndGoesOn) {
    ASSERT_EQ(Start(), S_OK);
    std::string many = "35=D|49=CL|56=X|";
    for (int i = 0; i < 520; ++i)
        many += "58=t|";
    ISMessage* m[] = {Message(many), Message("35=D|49=CL|56=X|58=" + std::string(128, 'w') + "|"),
                      Message("35=D|49=CL|56=X|11=FITS|")};
    trader_->NewMessages(3, m);
    for (ISMessage* message : m) {
        message->Terminate();
        message->Release();
    }
    ASSERT_TRUE(WaitFor([&] { return Count("db_put") >= 1; }));
    EXPECT_EQ(config_->Errors("more than 512 fields"), 1u);
    EXPECT_EQ(config_->Errors("longer than 127 bytes"), 1u);
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(hook_->Fatal().empty());
}

TEST_F(StoreTest, AFailedStatusFailsThePutThread) {
    // Status 3 from the scripted db_put is illegal, so the put thread moves the trader to state 5
    // and raises a fatal error through the hook.
    put_status_ = 3;
    ASSERT_EQ(Start(), S_OK);
    ISMessage* m = Message("35=D|49=CL|56=DBT|11=F|");
    ASSERT_EQ(trader_->NewMessages(1, &m), S_OK);
    ASSERT_TRUE(WaitFor([&] { return State() == 5; }));
    ASSERT_TRUE(WaitFor([&] { return !hook_->Fatal().empty(); }));
    EXPECT_GE(config_->Errors("Database illegal return status."), 1u);
}

TEST_F(StoreTest, ARefusedSessionStartFailsWithItsReports) {
    // With a nonzero db_init status, each of the two error texts appears twice and at least two
    // fatal errors reach the hook, leaving the trader in state 5.
    init_status_ = 1;
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return hook_->Fatal().size() >= 2; }));
    EXPECT_EQ(State(), 5);
    EXPECT_EQ(config_->Errors("Error return status from Oracle connection."), 2u);
    EXPECT_EQ(config_->Errors("Cannot connect to DB."), 2u);
}

TEST_F(StoreTest, TerminateReportsTheMessagesItDropsAndStopsAtOnce) {
    ASSERT_EQ(Start(), S_OK);
    // Each store hangs until Terminate interrupts it: the stop wins over queued messages.
    db_->OnExecute([this](const db::ScriptedCall& call) -> std::vector<db::Row> {
        // Only store calls hang; fetches, keep-alives and session calls still answer.
        if (call.sql.find("db_put") != std::string::npos)
            db_->Hang(call.client);
        return Answer(call);
    });
    ISMessage* m[3] = {Message("35=D|49=CL|11=1|"), Message("35=D|49=CL|11=2|"),
                       Message("35=D|49=CL|11=3|")};
    ASSERT_EQ(trader_->NewMessages(3, m), S_OK);
    // Once the first store is under way, the other two messages are still queued.
    ASSERT_TRUE(WaitFor([&] { return Count("db_put") >= 1; }));
    ASSERT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
    // State 1 right after Terminate returns, with a single db_put, shows the hanging store was
    // interrupted rather than waited out.
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(Count("db_put"), 1u);
    EXPECT_EQ(config_->Errors("2 queued messages were not stored."), 0u); // a warning, not an error
    EXPECT_TRUE(config_->Traced("2 queued messages were not stored."));
}

// A zero count and a null array are both refused, even on a trader that was never initialized.
TEST_F(StoreTest, NewMessagesRefusesBadArguments) {
    ISMessage* none = nullptr;
    EXPECT_EQ(trader_->NewMessages(0, &none), E_INVALIDARG);
    EXPECT_EQ(trader_->NewMessages(1, nullptr), E_INVALIDARG);
}

} // namespace
} // namespace mvr::dbtrader::test
