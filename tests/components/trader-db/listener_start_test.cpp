// The trader starts its scheduler's listeners: one INIT per listener CompID, once the host
// routes its messages.
#include "trader_fixture.h"

namespace mvr::dbtrader::test {
namespace {

class ListenerStartTest : public TraderTest {
protected:
    void SetUp() override {
        TraderTest::SetUp();
        const std::u16string own = u"Schedulers\\S1\\Listeners";
        config_->SetKeys(own, {u"L1", u"L2", u"L3", u"L4", u"L5"});
        config_->Set(own + u"\\L1", u"CompID", u"CLIENT1");
        config_->Set(u"Listeners\\L2", u"CompID", u"CLIENT2"); // the component-wide section
        config_->Set(own + u"\\L3", u"CompID", u"DBT");        // the trader's own: unroutable
        config_->Set(own + u"\\L4", u"CompID", u"CLIENT1");    // the host serves the first only
        // L5 has no CompID: the host could not have created it.
    }
    std::vector<RecordingHook::Seen> Inits() const {
        std::vector<RecordingHook::Seen> inits;
        for (const auto& seen : hook_->Messages())
            if (seen.kind == INIT_MESSAGE_TYPE)
                inits.push_back(seen);
        return inits;
    }
};

TEST_F(ListenerStartTest, ListenersStartAndFetchesBeginAtTheHostsFirstStateRead) {
    ASSERT_EQ(Initialize(), S_OK);
    // The PUT thread runs on; what the GET thread fetched now could reach no one.
    ASSERT_TRUE(WaitFor([&] { return Count("db_alive") >= 2; }));
    EXPECT_TRUE(Inits().empty());
    EXPECT_EQ(Count("db_get"), 0u);
    EXPECT_EQ(State(), 3);
    EXPECT_TRUE(WaitFor([&] { return Count("db_get") >= 1; }));
    const auto inits = Inits();
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].target, u"CLIENT1");
    EXPECT_EQ(inits[1].target, u"CLIENT2");
    for (const auto& init : inits)
        EXPECT_EQ(init.sender, u"DBT"); // from the trader, so not routed back to it
    State();
    EXPECT_EQ(Inits().size(), 2u);
}

TEST_F(ListenerStartTest, EachStartOfTheTraderStartsTheListenersAgain) {
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(Inits().size(), 2u);
    ASSERT_EQ(Start(), S_OK); // terminates the running trader first
    EXPECT_EQ(Inits().size(), 4u);
}

// The host ends a message it cannot deliver, an INIT still queued at its stop among them:
// the trader must not end that one a second time at Terminate.
TEST_F(ListenerStartTest, AnInitTheHostEndedIsNotEndedAgain) {
    hook_->EndEverything();
    ASSERT_EQ(Start(), S_OK);
    ASSERT_EQ(Inits().size(), 2u);
    EXPECT_EQ(trader_->Terminate(VARIANT_FALSE), S_OK);
}

TEST_F(ListenerStartTest, NoInitWithoutListenersOrFromAFailedTrader) {
    struct Case {
        const char* name;
        bool listeners;
        std::int32_t init_status;
    };
    const Case cases[] = {{"no listeners", false, 0}, {"failed session start", true, 1}};
    for (const auto& c : cases) {
        SetUp();
        if (!c.listeners)
            config_->SetKeys(u"Schedulers\\S1\\Listeners", {});
        init_status_ = c.init_status;
        ASSERT_EQ(Initialize(), S_OK) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Count("db_init") >= 1; })) << c.name;
        // Waits without reading the state, which is what starts the listeners.
        if (c.init_status != 0) {
            ASSERT_TRUE(WaitFor([&] { return !hook_->Fatal().empty(); })) << c.name;
        }
        State();
        EXPECT_TRUE(Inits().empty()) << c.name;
        TearDown();
    }
}

} // namespace
} // namespace mvr::dbtrader::test
