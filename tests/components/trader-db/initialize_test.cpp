// Settings, refused statements and names, the wake-up trigger.
#include "trader_fixture.h"

namespace mvr::dbtrader::test {
namespace {

using InitializeTest = TraderTest;

// Each case erases one setting. Start then returns HRESULT_FROM_WIN32(2) and files exactly one
// report naming that setting. No database client is opened, and the state stays at 1.
TEST_F(InitializeTest, AMissingSettingFailsWithItsReport) {
    struct Case {
        std::u16string section, name;
        const char* report;
    };
    const Case cases[] = {
        {u"", u"Parcel", "IConfigAndReport::GetConfigString(PARCEL_CLSID_WSTR) error."},
        {kTrader, u"Timeout", "IConfigAndReport::GetConfigNumber(TRADER_TIMEOUT_WSTR) error."},
        {kTrader, u"OraPassword",
         "IConfigAndReport::GetConfigString(ORA_USER_PASSWORD_WSTR) error."},
        {kTrader, u"OraGetMessage",
         "IConfigAndReport::GetConfigString(ORA_GET_MESSAGE_WSTR) error."},
        {u"Schedulers\\S1\\Protocols\\FIX Protocol", u"CLSID",
         "IConfigAndReport::GetConfigString(PROTOCOL_CLSID_WSTR) error."},
        {kTrader, u"TraderName", "IConfigAndReport::GetConfigString(TRADER_NAME_WSTR) error."},
    };
    for (const auto& c : cases) {
        // Each pass runs SetUp and TearDown itself, so it starts from a fresh fixture with only
        // its own setting erased.
        SetUp();
        config_->Erase(c.section, c.name);
        EXPECT_EQ(Start(), HRESULT_FROM_WIN32(2)) << c.report;
        EXPECT_EQ(config_->Errors(c.report), 1u) << c.report;
        EXPECT_EQ(db_->Clients(), 0);
        EXPECT_EQ(State(), 1);
        TearDown();
    }
}

TEST_F(InitializeTest, ReadsAMissingValueFromTheClassSection) {
    // With Timeout gone from the trader's section, the value is read from the section named by the
    // class id, and Start succeeds.
    config_->Erase(kTrader, u"Timeout");
    config_->Set(u"Trader\\{16D6B230-7EEC-43B7-813E-3C142C2671D2}", u"Timeout", ULONG{100});
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(State(), 3);
}

TEST_F(InitializeTest, RefusesStatementsThatAreMoreThanSizes) {
    // Three statements are refused: one with %s, one with four %d and one with %n. Each refusal
    // returns E_INVALIDARG before any client connects and adds one report, three in all.
    const char16_t* const texts[] = {u"SELECT db_get('%s')", u"SELECT %d %d %d %d", u"SELECT %n"};
    for (const auto* text : texts) {
        config_->Set(kTrader, u"OraGetMessage", text);
        EXPECT_EQ(Start(), E_INVALIDARG);
        EXPECT_EQ(db_->Clients(), 0);
    }
    EXPECT_EQ(config_->Errors("The statement OraGetMessage is refused"), 3u);
}

TEST_F(InitializeTest, RefusesASchedulerNameTooLongForTheSemaphore) {
    Bstr comp, sub;
    // A 128-character scheduler name is refused with E_INVALIDARG.
    EXPECT_EQ(trader_->Initialize(config_.Get(), Bstr(std::u16string(128, u'S')).Get(), hook_.Get(),
                                  comp.Put(), sub.Put()),
              E_INVALIDARG);
}

TEST_F(InitializeTest, NeverTracesThePassword) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_alive") >= 1; }));
    trader_->Terminate(VARIANT_FALSE);
    // Two connects appear, one per session. Each receives the password, yet no report text
    // contains it.
    ASSERT_EQ(db_->Connects().size(), 2u);
    EXPECT_EQ(db_->Connects()[0].password, "secret-pw");
    EXPECT_EQ(db_->Connects()[0].service, "mvr");
    for (const auto& r : config_->Reports())
        EXPECT_EQ(r.text.find("secret-pw"), std::string::npos) << r.text;
}

// Pause moves the state to 4 and Continue returns it to 3. get_StateId refuses a null out-pointer.
TEST_F(InitializeTest, PauseAndContinueRestoreTheState) {
    ASSERT_EQ(Start(), S_OK);
    trader_->Pause();
    EXPECT_EQ(State(), 4);
    trader_->Continue();
    EXPECT_EQ(State(), 3);
    BSTR name = nullptr;
    ASSERT_EQ(trader_->get_Name(&name), S_OK);
    EXPECT_EQ(Bstr::Adopt(name).Str(), u"db trader");
    EXPECT_EQ(trader_->get_StateId(nullptr), E_INVALIDARG);
}

using TriggerFn = int (*)(const char*);

TEST_F(InitializeTest, TheTriggerWakesThePutThreadForOneKeepAlive) {
    void* library = ::dlopen((BinaryDir() / "libDbTrader.so").c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto trigger = reinterpret_cast<TriggerFn>(::dlsym(library, "NewMessageTrigger"));
    ASSERT_NE(trigger, nullptr);
    // The trigger returns 0 when no trader is running, for a 200-character name and for null.
    EXPECT_EQ(trigger("S1"), 0); // no trader yet
    EXPECT_EQ(trigger(std::string(200, 'S').c_str()), 0);
    EXPECT_EQ(trigger(nullptr), 0);
    // A ten-minute Timeout means that no keep-alive comes in the test's time except the one the
    // trigger causes. A return of 1 yields exactly one db_alive.
    config_->Set(kTrader, u"Timeout", ULONG{600'000}); // only the trigger wakes it
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_init") >= 2; }));
    EXPECT_EQ(Count("db_alive"), 0u);
    EXPECT_EQ(trigger("S1"), 1);
    EXPECT_TRUE(WaitFor([&] { return Count("db_alive") == 1; }));
}

TEST_F(InitializeTest, AStaleSemaphoreCountIsDroppedAtInitialize) {
    DWORD error = 0;
    // The semaphore is created beforehand and given five counts; Release returns the previous
    // count, which is 0. After Start, one message leads to one db_alive and one db_put, so the
    // stale counts woke nothing.
    auto stale = sync::NamedSemaphore::Create(SemaphoreName("S1"), 0, 65536, &error);
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(stale->Release(5), 0u);
    config_->Set(kTrader, u"Timeout", ULONG{600'000});
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_init") >= 2; }));
    ISMessage* m = Message("35=D|49=CL|11=1|");
    ASSERT_EQ(trader_->NewMessages(1, &m), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_alive") >= 1; }));
    EXPECT_EQ(Count("db_alive"), 1u);
    EXPECT_EQ(Count("db_put"), 1u);
}

} // namespace
} // namespace mvr::dbtrader::test

namespace mvr::dbtrader::test {
namespace {

TEST_F(InitializeTest, ASecondInitializeEndsTheRunningSessionsFirst) {
    ASSERT_EQ(Start(), S_OK);
    // Both sessions stand once each thread has run a statement of its own.
    ASSERT_TRUE(WaitFor([&] { return Count("db_get") >= 1 && Count("db_alive") >= 1; }));
    // The second Start ends both running sessions (two db_term calls) before opening two new ones.
    // That makes four db_init calls and four clients in all.
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(Count("db_term"), 2u);
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(WaitFor([&] { return Count("db_init") >= 4; }));
    EXPECT_EQ(db_->Clients(), 4);
}

TEST_F(InitializeTest, AStopDuringTheSessionStartIsNoFailure) {
    // db_init hangs until Terminate interrupts it. The stop counts as neither a fatal error nor a
    // connect failure, and the state returns to 1.
    db_->OnExecute([this](const db::ScriptedCall& call) {
        if (call.sql.find("db_init") != std::string::npos)
            db_->Hang(call.client); // until Terminate interrupts it
        return Answer(call);
    });
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Count("db_init") >= 2; }));
    EXPECT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
    EXPECT_TRUE(hook_->Fatal().empty());
    EXPECT_EQ(config_->Errors("Cannot connect to DB."), 0u);
    EXPECT_EQ(State(), 1);
}

TEST_F(InitializeTest, TerminateWithoutInitializeDoesNothing) {
    // Terminate with no Initialize before it returns S_OK every time and touches no database.
    EXPECT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
    EXPECT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
    EXPECT_EQ(State(), 1);
    EXPECT_EQ(db_->Clients(), 0);
}

} // namespace
} // namespace mvr::dbtrader::test
