// Routing by CompID, in direct and queued mode: every sender against every target,
// delivered to the real test components and checked against what they recorded.
#include "scheduler_fixture.h"

namespace mvr::host::test {
namespace {

struct RouteCase {
    std::optional<std::u16string_view> sender;
    std::optional<std::u16string_view> target;
    bool toTrader;
    const char* toListener; // key of the listener that gets it, or null
};

// Trader "T"; listener A_L1 is "L1"; B_LD and C_LD share "LD" (the first one wins).
constexpr RouteCase kCases[] = {
    {u"T", u"T", false, nullptr},
    {u"T", u"L1", false, "A_L1"},
    {u"T", u"LD", false, "B_LD"},
    {u"T", u"ZZ", false, nullptr},
    {u"T", std::nullopt, false, nullptr},

    {u"X", u"T", true, nullptr},
    {u"X", u"L1", true, "A_L1"},
    {u"X", u"LD", true, "B_LD"},
    {u"X", u"ZZ", true, nullptr},
    {u"X", std::nullopt, true, nullptr},

    {std::nullopt, u"T", true, nullptr},
    {std::nullopt, u"L1", true, "A_L1"},
    {std::nullopt, u"LD", true, "B_LD"},
    {std::nullopt, u"ZZ", true, nullptr},
    {std::nullopt, std::nullopt, true, nullptr},
};

class Routing : public SchedulerFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        if (HasFatalFailure())
            return;
        SetNumber(Section(), u"ZeroLatency", GetParam() ? 1 : 0);
        // Long enough that no poll interrupts the routing checked here.
        SetNumber(Section(), u"Timeout", 60'000);
        AddListener(u"A_L1", u"L1");
        AddListener(u"B_LD", u"LD");
        AddListener(u"C_LD", u"LD");
    }
};

TEST_P(Routing, EverySenderAgainstEveryTarget) {
    ASSERT_EQ(Start(), S_OK);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        const std::string label = "c" + std::to_string(i);
        if (c.toTrader)
            expected.push_back("Trader NewMessages " + label);
        if (c.toListener)
            expected.push_back(std::string(c.toListener) + " NewMessage " + label);
        EXPECT_EQ(Send(Message(text::FromUtf8(label), c.sender, c.target)), S_OK) << label;
    }
    // Queued messages are routed in order: once the last one arrives, all have been.
    ASSERT_EQ(Send(Message(u"end", u"T", u"L1")), S_OK);
    ASSERT_TRUE(WaitForRecord("A_L1 NewMessage end"));
    expected.push_back("A_L1 NewMessage end");
    EXPECT_EQ(Records("NewMessage"), expected);
    // The three messages for the unknown target were reported.
    EXPECT_EQ(CountEvents("Listener <ZZ> could not be found."), 3u);
}

TEST_P(Routing, WithoutTraderNothingIsCalledAndNothingLeaks) {
    // The trader fails to start, so Initialize fails; until then the listeners route.
    SetNumber(Section() + u"\\Trader", u"InitResult", static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(Start(), E_ACCESSDENIED);
    // The scheduler stays safe to hand messages to, with nothing to deliver to.
    const HRESULT hr = Send(Message(u"late", u"X", u"L1"));
    EXPECT_TRUE(FAILED(hr));
    EXPECT_TRUE(Records("NewMessage").empty());
    EXPECT_FALSE(scheduler_->ThreadRunning());
}

TEST_P(Routing, ABatchStopsAtItsFirstFailedDelivery) {
    SetNumber(Section() + u"\\Trader", u"NewMessageResult", static_cast<DWORD>(E_ACCESSDENIED));
    ASSERT_EQ(Start(), S_OK);
    ISMessage* batch[] = {Message(u"b0", u"X", u"T"), Message(u"b1", u"X", u"T"),
                          Message(u"b2", u"X", u"T")};
    const HRESULT hr = scheduler_->NewMessages(3, batch);
    if (GetParam()) {
        // Direct: the first failure is the answer and the rest is dropped, not leaked.
        EXPECT_EQ(hr, E_ACCESSDENIED);
        EXPECT_EQ(Records("NewMessages"), std::vector<std::string>{"Trader NewMessages b0"});
        EXPECT_EQ(CountEvents("2 message(s) dropped"), 1u);
    } else {
        // Queued: the queueing succeeded and each failure is reported on its own.
        EXPECT_EQ(hr, S_OK);
        ASSERT_TRUE(WaitForEvent("ITrader::NewMessage error.", 3));
        EXPECT_EQ(Records("NewMessages").size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Routing, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Direct" : "Queued"; });

} // namespace
} // namespace mvr::host::test
