// A scheduler's life: start-up failures, the state poll, restarts up to the allowed
// failures, FatalError, the queue's refusals, and Terminate with a component that hangs.
#include "scheduler_fixture.h"

namespace mvr::host::test {
namespace {

class Lifecycle : public SchedulerFixture {
protected:
    void SetUp() override {
        SchedulerFixture::SetUp();
        if (HasFatalFailure())
            return;
        AddListener(u"A_L1", u"L1");
    }
    void SetTrader(const char16_t* name, DWORD value) {
        SetNumber(Section() + u"\\Trader", name, value);
    }
    void SetListener(const char16_t* name, DWORD value) {
        SetNumber(ListenerSection(u"A_L1"), name, value);
    }
    bool WaitForThreadEnd() {
        return WaitFor([&] { return !scheduler_->ThreadRunning(); });
    }
};

struct StartFailure {
    const char* name;
    void (*configure)();
    HRESULT expected;
    std::vector<std::string> records; // every Initialize and Terminate, in order
};

void PrintTo(const StartFailure& c, std::ostream* out) {
    *out << c.name;
}

class StartFailures : public Lifecycle, public ::testing::WithParamInterface<StartFailure> {};

constexpr const char16_t* kS1 = u"Schedulers\\S1";
constexpr const char16_t* kL1 = u"Schedulers\\S1\\Listeners\\A_L1";
constexpr const char16_t* kTrader = u"Schedulers\\S1\\Trader";

const StartFailure kStartFailures[] = {
    {"NoTimeout",
     [] { TestRegistry::DeleteValue(kS1, u"Timeout"); },
     HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
     {}},
    {"NoMaxNumOfFailures",
     [] { TestRegistry::DeleteValue(kS1, u"MaxNumOfFailures"); },
     HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
     {}},
    {"ListenerClassText",
     [] { TestRegistry::SetString(kL1, u"CLSID", u"no class"); },
     CO_E_CLASSSTRING,
     {}},
    {"ListenerFails",
     [] { TestRegistry::SetNumber(kL1, u"InitResult", static_cast<DWORD>(E_ACCESSDENIED)); },
     E_ACCESSDENIED,
     {"A_L1 Initialize"}},
    {"TraderFails",
     [] { TestRegistry::SetNumber(kTrader, u"InitResult", static_cast<DWORD>(E_ACCESSDENIED)); },
     E_ACCESSDENIED,
     {"A_L1 Initialize", "Trader Initialize", "A_L1 Terminate", "Trader Terminate"}},
    {"TraderUnregistered",
     [] { TestRegistry::SetString(kTrader, u"CLSID", u"{00000000-1111-2222-3333-444444444444}"); },
     REGDB_E_CLASSNOTREG,
     {"A_L1 Initialize", "A_L1 Terminate"}},
};

// A failed start answers its code and leaves nothing running: the thread has ended and
// every component it created is terminated.
TEST_P(StartFailures, AnswerTheCodeAndLeaveNothingRunning) {
    const auto& c = GetParam();
    c.configure();
    EXPECT_EQ(Start(), c.expected);
    EXPECT_FALSE(scheduler_->ThreadRunning());
    std::vector<std::string> lifecycle;
    for (const auto& line : Records())
        if (line.ends_with("Initialize") || line.ends_with("Terminate"))
            lifecycle.push_back(line);
    EXPECT_EQ(lifecycle, c.records);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailures, ::testing::ValuesIn(kStartFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct RestartCase {
    const char* name;
    DWORD maxFailures;
    bool listenerFails; // else the trader
    bool callFails;     // StateId fails, else it answers 5
};

void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.name;
}

class Restarts : public Lifecycle, public ::testing::WithParamInterface<RestartCase> {};

// N failures allow N - 1 restarts; at the N-th the components stay terminated and the
// thread ends.
TEST_P(Restarts, RestartUntilTheLastAllowedFailure) {
    const auto& c = GetParam();
    SetNumber(Section(), u"MaxNumOfFailures", c.maxFailures);
    SetNumber(Section(), u"Timeout", 5);
    auto set = [&](const char16_t* name, DWORD value) {
        c.listenerFails ? SetListener(name, value) : SetTrader(name, value);
    };
    if (c.callFails)
        set(u"StateResult", static_cast<DWORD>(E_FAIL));
    else
        set(u"State", 5);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForEvent("Maximum number of failures reached."));
    ASSERT_TRUE(WaitForThreadEnd());
    EXPECT_EQ(CountRecords("Trader Initialize"), c.maxFailures);
    EXPECT_EQ(CountRecords("A_L1 Initialize"), c.maxFailures);
    EXPECT_EQ(CountRecords("Trader Terminate"), c.maxFailures);
    EXPECT_EQ(CountRecords("A_L1 Terminate"), c.maxFailures);
    EXPECT_EQ(CountEvents("_Scheduler restarted."), c.maxFailures - 1);
    EXPECT_EQ(
        CountEvents(c.listenerFails ? "Listener is in error state." : "Trader is in error state."),
        c.maxFailures);
    // Stopping later terminates nothing twice.
    scheduler_->Terminate();
    EXPECT_EQ(CountRecords("Trader Terminate"), c.maxFailures);
}

constexpr RestartCase kRestartCases[] = {
    {"OneTraderState", 1, false, false},
    {"ThreeTraderState", 3, false, false},
    {"ThreeListenerState", 3, true, false},
    {"ThreeFailedCall", 3, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Restarts, ::testing::ValuesIn(kRestartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A trader that takes long to start (a busy day's log to read) is waited for, however many
// time-outs pass meanwhile, and polled once it stands; it is never started a second time.
TEST_F(Lifecycle, ATraderSlowToStartIsWaitedForNotRestarted) {
    SetNumber(Section(), u"Timeout", 0);
    SetTrader(u"InitHoldMs", 1000);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForRecord("Trader StateId", 3));
    EXPECT_EQ(CountRecords("Trader Initialize"), 1u);
    EXPECT_EQ(CountRecords("Trader Terminate"), 0u);
    EXPECT_EQ(CountEvents("_Scheduler is restarted."), 0u);
}

TEST_F(Lifecycle, AnExceptionOfTheStatePollEndsTheThreadWithItsReport) {
    SetNumber(Section(), u"Timeout", 5);
    SetTrader(u"StateThrows", 1);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForThreadEnd());
    EXPECT_EQ(CountEvents("Exception error<3>."), 1u);
    EXPECT_EQ(CountEvents("Exception error."), 0u); // not the thread's catch-all
    EXPECT_EQ(CountRecords("Trader Initialize"), 1u);
}

TEST_F(Lifecycle, StatesArePolledOnlyWhenTheWaitTimesOut) {
    SetNumber(Section(), u"ZeroLatency", 0);
    SetNumber(Section(), u"Timeout", 600'000);
    SetTrader(u"State", 5);
    ASSERT_EQ(Start(), S_OK);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Send(Message(u"m", u"T", u"L1")), S_OK);
    ASSERT_TRUE(WaitForRecord("A_L1 NewMessage m", 5));
    EXPECT_EQ(CountRecords("Trader StateId"), 0u);
    EXPECT_EQ(CountRecords("A_L1 StateId"), 0u);
}

TEST_F(Lifecycle, AZeroTimeoutPollsListenersThenTrader) {
    SetNumber(Section(), u"Timeout", 0);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForRecord("Trader StateId", 3));
    const auto polls = Records("StateId");
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(polls[0], "A_L1 StateId");
    EXPECT_EQ(polls[1], "Trader StateId");
}

TEST_F(Lifecycle, FatalErrorIsReportedAndRestartsNothing) {
    SetNumber(Section(), u"Timeout", 1);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(scheduler_->FatalError(E_ACCESSDENIED, Bstr(u"socket thread lost").Get()), S_OK);
    ASSERT_TRUE(WaitForEvent("Function: FatalError"));
    EXPECT_EQ(CountEvents("socket thread lost"), 1u);
    const auto before = CountRecords("Trader StateId");
    ASSERT_TRUE(WaitForRecord("Trader StateId", before + 3));
    EXPECT_EQ(CountRecords("Trader Initialize"), 1u);
}

TEST_F(Lifecycle, AFailedRecreationIsReportedAndLeavesNothingRunning) {
    SetNumber(Section(), u"Timeout", 5);
    ASSERT_EQ(Start(), S_OK);
    SetTrader(u"InitResult", static_cast<DWORD>(E_ACCESSDENIED));
    SetTrader(u"State", 5);
    ASSERT_TRUE(WaitForEvent("could not be created again"));
    ASSERT_TRUE(WaitForThreadEnd());
    // The listener re-created before the trader failed is terminated again.
    EXPECT_EQ(CountRecords("A_L1 Initialize"), 2u);
    EXPECT_EQ(CountRecords("A_L1 Terminate"), 2u);
}

TEST_F(Lifecycle, TerminateAbandonsAComponentThatHangs) {
    SetNumber(Section(), u"StopTimeout", 50);
    SetListener(u"TerminateDelayMs", 60'000);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(scheduler_->Terminate(), S_OK);
    EXPECT_EQ(CountEvents("IListener::Terminate did not return within 50 ms; it is abandoned."),
              1u);
    // The trader is still stopped after the listener that hung.
    EXPECT_EQ(CountRecords("Trader Terminate"), 1u);
    EXPECT_FALSE(scheduler_->ThreadRunning());
}

TEST_F(Lifecycle, AQueuedDeliveryThatThrowsIsDroppedAndRoutingGoesOn) {
    SetNumber(Section(), u"ZeroLatency", 0);
    SetListener(u"NewMessageResult", static_cast<DWORD>(DISP_E_EXCEPTION));
    ASSERT_EQ(Start(), S_OK);
    ASSERT_EQ(Send(Message(u"first", u"T", u"L1")), S_OK);
    ASSERT_EQ(Send(Message(u"second", u"T", u"L1")), S_OK);
    ASSERT_TRUE(WaitForRecord("A_L1 NewMessage second"));
    EXPECT_TRUE(WaitForEvent("A queued delivery failed with an exception", 2));
    EXPECT_TRUE(scheduler_->ThreadRunning());
    // Polling goes on too.
    const auto before = CountRecords("Trader StateId");
    EXPECT_TRUE(WaitForRecord("Trader StateId", before + 1));
}

TEST_F(Lifecycle, TheQueueRefusesWhatNobodyWillRoute) {
    SetNumber(Section(), u"ZeroLatency", 0);
    SetNumber(Section(), u"MaxNumOfFailures", 1);
    SetNumber(Section(), u"Timeout", 5);
    ASSERT_EQ(Start(), S_OK);
    // A count of 0 is refused by the semaphore.
    EXPECT_EQ(scheduler_->NewMessages(0, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CountEvents("ReleaseSemaphore(Release count: 0, Previous Count: 0) error"), 1u);
    EXPECT_EQ(scheduler_->NewMessages(1, nullptr), E_POINTER);
    // Once the thread has given up, nothing is accepted for routing.
    SetTrader(u"State", 5);
    ASSERT_TRUE(WaitForThreadEnd());
    EXPECT_TRUE(FAILED(Send(Message(u"late", u"X", u"L1"))));
    EXPECT_TRUE(Records("NewMessage").empty());
}

struct EarlyHandOver {
    const char* name;
    DWORD zero_latency;
    DWORD on_thread;
    friend void PrintTo(const EarlyHandOver& c, std::ostream* out) { *out << c.name; }
};

constexpr EarlyHandOver kEarlyHandOvers[] = {
    {"QueuedFromInitialize", 0, 0},
    {"QueuedFromAThreadStartedInInitialize", 0, 1},
    {"DirectFromInitialize", 1, 0},
    {"DirectFromAThreadStartedInInitialize", 1, 1},
};

class EarlyHandOvers : public Lifecycle, public ::testing::WithParamInterface<EarlyHandOver> {};

// The trader hands its listener a message before the scheduler has its components in the
// routing table; the scheduler thread is already waiting, and Initialize then takes a while.
TEST_P(EarlyHandOvers, AMessageHandedOverDuringStartUpReachesItsListener) {
    SetNumber(Section(), u"ZeroLatency", GetParam().zero_latency);
    SetString(Section() + u"\\Trader", u"InitSendTo", u"L1");
    SetTrader(u"InitSendOnThread", GetParam().on_thread);
    SetTrader(u"InitHoldMs", 300);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_TRUE(WaitForRecord("A_L1 NewMessage from-init"));
    EXPECT_EQ(CountRecords("A_L1 NewMessage from-init"), 1u);
    EXPECT_EQ(CountRecords("Trader from-init refused"), 0u);
    EXPECT_EQ(CountEvents("No trader exists to take the message."), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyHandOvers, ::testing::ValuesIn(kEarlyHandOvers),
                         [](const auto& info) { return std::string(info.param.name); });

// A re-created trader hands its listener a message while the listener table is being
// filled again: it reaches the new listener.
TEST_F(Lifecycle, ADirectHandOverDuringARestartReachesTheNewListener) {
    SetNumber(Section(), u"Timeout", 5);
    SetNumber(Section(), u"MaxNumOfFailures", 2);
    SetString(Section() + u"\\Trader", u"InitSendTo", u"L1");
    SetTrader(u"State", 5);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForEvent("Maximum number of failures reached."));
    EXPECT_EQ(CountRecords("A_L1 NewMessage from-init"), 2u);
    EXPECT_EQ(CountEvents("No trader exists to take the message."), 0u);
}

struct PolledHandOver {
    const char* name;
    DWORD zero_latency;
    std::size_t deliveries; // of the traders' hand-overs to the listener
    std::size_t drops;      // reports of hand-overs dropped at the restart
    friend void PrintTo(const PolledHandOver& c, std::ostream* out) { *out << c.name; }
};

constexpr PolledHandOver kPolledHandOvers[] = {
    // Queued: each trader's message waits behind the poll that finds the trader in error; the
    // restart drops it before the trader that keeps it is released.
    {"Queued", 0, 0, 2},
    // Direct: each is routed to the listener as it is handed over.
    {"Direct", 1, 2, 0},
};

class PolledHandOvers : public Lifecycle, public ::testing::WithParamInterface<PolledHandOver> {};

// A trader in error hands its listener a message it keeps and frees with itself, as a start
// message is, while its state is polled; the poll restarts the components. Nothing of the
// released trader's is routed afterwards.
TEST_P(PolledHandOvers, NothingOfTheReleasedTraderIsRouted) {
    const auto& c = GetParam();
    SetNumber(Section(), u"ZeroLatency", c.zero_latency);
    SetNumber(Section(), u"Timeout", 5);
    SetNumber(Section(), u"MaxNumOfFailures", 2);
    SetString(Section() + u"\\Trader", u"PollSendTo", u"L1");
    SetTrader(u"SendOwned", 1);
    SetTrader(u"State", 5);
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(WaitForEvent("Maximum number of failures reached."));
    ASSERT_TRUE(WaitForThreadEnd());
    EXPECT_EQ(CountRecords("Trader Initialize"), 2u);
    EXPECT_EQ(CountRecords("A_L1 NewMessage from-poll"), c.deliveries);
    EXPECT_EQ(CountEvents("1 message(s) dropped: the components restart."), c.drops);
    EXPECT_EQ(CountEvents("No trader exists to take the message."), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolledHandOvers, ::testing::ValuesIn(kPolledHandOvers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, DirectRoutingSurvivesRestartsThatReplaceTheComponents) {
    SetNumber(Section(), u"Timeout", 1);
    SetNumber(Section(), u"MaxNumOfFailures", 20);
    SetListener(u"State", 5);
    std::atomic<bool> stop{false};
    ASSERT_EQ(Start(), S_OK);
    std::thread sender([&] {
        while (!stop)
            Send(Message(u"m", u"X", u"L1"));
    });
    const bool reached = WaitForEvent("Maximum number of failures reached.");
    stop = true;
    sender.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(CountRecords("A_L1 Initialize"), 20u);
}

} // namespace
} // namespace mvr::host::test
