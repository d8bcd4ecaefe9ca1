// The connection's worker: timed attempts to open the session, reconnects after a lost
// line, recovery, status texts, tasks in order, and a stop that a stuck task cannot hold.
#include "connection_fixture.h"

#include "interfaces/mct_results.h"

#include <future>

namespace connection_test {
namespace {

using mvr::text::Format;

class WorkerTest : public ConnectionTest {};

// With AutoConnect set, the first tick makes no transport and the second makes one; since
// NetConnect never comes, the next attempt waits 30 ticks, so 29 more ticks still leave one
// transport and the 30th makes the second, while the status stays disconnected throughout.
TEST_F(WorkerTest, AutoConnectOpensOnTheSecondTickThenEveryAutoConnectTimeout) {
    SetPrivate(u"AutoConnect", 1);
    Start();
    clock_->Tick();
    EXPECT_EQ(Created(), 0);
    clock_->Tick();
    EXPECT_EQ(Created(), 1); // the line never opens: no NetConnect
    clock_->Ticks(29);
    EXPECT_EQ(Created(), 1);
    clock_->Tick(); // 30 s after the first attempt
    EXPECT_EQ(Created(), 2);
    EXPECT_EQ(book_->Status().back(), "SRDCNKOV");
}

// Without AutoConnect, nothing is created until Connect asks for it; a second Connect while the
// first request stands leaves its 5000 ms timeout in place rather than taking 90000.
TEST_F(WorkerTest, ConnectKeepsTheFirstTimeOutAndDisconnectStopsTheAttempts) {
    Start();
    clock_->Ticks(3);
    EXPECT_EQ(Created(), 0); // nothing asked for
    EXPECT_EQ(connection_->Connect(5000, nullptr), S_OK);
    EXPECT_EQ(connection_->Connect(90000, nullptr), S_OK);
    auto& state = dynamic_cast<KOV_Connection&>(*connection_).State();
    EXPECT_EQ(state.ConnectTimeout(), 5000u);
    clock_->Ticks(2);
    EXPECT_EQ(Created(), 1);

    // Disconnect(true) withdraws the request, so neither the ticks nor the NetError that follows
    // may open a new transport.
    EXPECT_EQ(connection_->Disconnect(true), S_OK);
    // A line lost after the request was withdrawn is not reopened either.
    Transport()->Sink()->NetError(cid_, MCT_E_PEER_CLOSED, mvr::Bstr(u"gone").Get());
    // Waiting for the worker to settle first means the error has been handled before `before` is
    // counted, so only the ticks' statuses follow.
    ASSERT_TRUE(clock_->Settle());
    const std::size_t before = book_->Status().size();
    clock_->Ticks(40);
    EXPECT_EQ(Created(), 1);
    const auto status = book_->Status();
    // Each tick writes exactly one status, so 40 ticks add 40 entries, all of them "SRDCNKOV".
    ASSERT_EQ(status.size(), before + 40);
    for (std::size_t i = before; i < status.size(); ++i) {
        EXPECT_EQ(status[i], "SRDCNKOV");
    }
}

// Only -1 and 0 mean "none given" and take 30000; every other request is clamped to 1000..120000,
// so -7 and 5 become 1000 and 120001 becomes 120000.
TEST(ConnectTimeout, NoneGivenTakesTheDefaultOthersAreHeldInRange) {
    struct Case {
        long requested;
        std::uint32_t used;
    };
    constexpr Case kCases[] = {{-1, 30000},      {0, 30000},       {-7, 1000},
                               {5, 1000},        {1000, 1000},     {45000, 45000},
                               {120000, 120000}, {120001, 120000}, {3'000'000, 120000}};
    for (const Case& c : kCases) {
        EXPECT_EQ(ConnectTimeoutFrom(c.requested), c.used) << c.requested;
    }
}

// The cases run in order against one private key, so each write replaces the last value of that
// name. A value out of range is not always clamped to its bound: MaxRecoveryTimeout 1000 reads as
// 30000 and SendTimeout 0 as 200, while MaxOutstandingMessages 0 becomes 1 and 12 becomes 9.
TEST_F(WorkerTest, RegistryValuesAreHeldToTheirRanges) {
    struct Case {
        const char16_t* name;
        DWORD written;
        // The pointer to member picks the field each case checks, so one loop covers every limit.
        std::uint32_t ConnectionLimits::*field;
        std::uint32_t read;
    };
    const Case kCases[] = {
        {u"MaxRecoveryTimeout", 1000, &ConnectionLimits::max_recovery_timeout, 30000},
        {u"MaxRecoveryTimeout", 90000, &ConnectionLimits::max_recovery_timeout, 90000},
        {u"MaxOutstandingMessages", 0, &ConnectionLimits::max_outstanding, 1},
        {u"MaxOutstandingMessages", 12, &ConnectionLimits::max_outstanding, 9},
        {u"MaxOutstandingMessages", 4, &ConnectionLimits::max_outstanding, 4},
        {u"AutoConnectTimeout", 0, &ConnectionLimits::auto_connect_timeout, 30000},
        {u"AutoConnectTimeout", 45000, &ConnectionLimits::auto_connect_timeout, 45000},
        {u"SendTimeout", 0, &ConnectionLimits::send_timeout, 200},
        {u"SendTimeout", 1, &ConnectionLimits::send_timeout, 1},
        {u"MaxRejectMessages", 0, &ConnectionLimits::max_rejects, 0},
        {u"RateValveValue", 3, &ConnectionLimits::rate_value, 3},
    };
    const auto section = Section(u"CTCI");
    const auto priv = Private(u"CTCI");
    for (const Case& c : kCases) {
        SetDword(priv.get(), c.name, c.written);
        const ConnectionLimits limits = ReadConnectionLimits(section.get(), priv.get());
        EXPECT_EQ(limits.*c.field, c.read) << mvr::text::Narrow(c.name) << " " << c.written;
    }
    // Active is read from the section, not the private key, and any nonzero value such as 7 counts
    // as true.
    SetDword(section.get(), u"Active", 7);
    EXPECT_TRUE(ReadConnectionLimits(section.get(), priv.get()).active);
    SetDword(section.get(), u"Active", 0);
    EXPECT_FALSE(ReadConnectionLimits(section.get(), priv.get()).active);
}

// The connection is given a key that has no CTCI section. Initialize fails with file-not-found and
// reports it once, no worker runs (5000 ms bring no status), and Terminate still succeeds.
TEST_F(WorkerTest, InitializeWithoutItsSectionIsReportedAndStartsNoWorker) {
    const mvr::registry::UniqueKey empty(CreateKey(root_.get(), u"Elsewhere"));
    connection_ = std::make_unique<KOV_Connection>(nullptr, empty.get(), Services());
    EXPECT_EQ(connection_->Initialize(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reporter_->Count("[Problem calling Protocol::Initialize())]"), 1u);
    clock_->Advance(5000);
    EXPECT_TRUE(book_->Status().empty()); // no worker ticks
    EXPECT_EQ(connection_->Terminate(), S_OK);
}

// The status text ends with the connection's kind (KOV, ORA for VORN_Connection, TPZ), and its
// middle reads CON only once the session is established. connection_ is reset before each Start,
// so only one worker runs at a time.
TEST_F(WorkerTest, StatusTextsNameEachKind) {
    Establish<KOV_Connection>();
    clock_->Tick();
    EXPECT_EQ(book_->Status().back(), "SRCONKOV");
    connection_.reset();
    Start<VORN_Connection>();
    clock_->Tick();
    EXPECT_EQ(book_->Status().back(), "SRDCNORA");
    connection_.reset();
    Start<TPZ_Connection>();
    clock_->Tick();
    EXPECT_EQ(book_->Status().back(), "SRDCNTPZ");
}

// Even with a usable session, an inactive section makes IsConnectionOK answer S_FALSE.
// MonitorLevel takes 2 and refuses 3.
TEST_F(WorkerTest, InactiveSectionIsNeverUsableAndMonitorLevelIsChecked) {
    SetDword(Section(u"CTCI").get(), u"Active", 0);
    Start();
    connection_->Connect(-1, nullptr);
    clock_->Ticks(2);
    LogIn();
    EXPECT_TRUE(dynamic_cast<KOV_Connection&>(*connection_).SessionProtocol().IsSessionUsable());
    EXPECT_EQ(connection_->IsConnectionOK(), S_FALSE);
    EXPECT_EQ(connection_->MonitorLevel(3), KOV_E_BAD_ARGUMENT);
    EXPECT_EQ(connection_->MonitorLevel(2), S_OK);
}

// Task 2 returns E_FAIL and task 3 throws, yet all six run in posting order. Each failure is
// reported once: the HRESULT by its code, the exception as an exception error.
TEST_F(WorkerTest, TasksRunInPostingOrderAndFailuresDoNotEndTheWorker) {
    Start();
    std::vector<int> ran;
    for (int i = 0; i < 6; ++i) {
        connection_->PostTask([&ran, i]() -> HRESULT {
            ran.push_back(i);
            if (i == 2) {
                return E_FAIL;
            }
            if (i == 3) {
                throw std::runtime_error("task failed");
            }
            return S_OK;
        });
    }
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(reporter_->Count("Error <0x80004005> executing asynchronous task"), 1u);
    EXPECT_EQ(reporter_->Count("[Exception error <1>]"), 1u);
}

// While ThrowOnStatus is on, each tick throws and is reported, two ticks giving two reports. The
// book keeps only statuses that were written, so the next tick leaves exactly one, and posted
// tasks still run.
TEST_F(WorkerTest, AFailingTickIsReportedAndTheWorkerGoesOn) {
    Start();
    book_->ThrowOnStatus(true);
    clock_->Ticks(2);
    EXPECT_EQ(reporter_->Count("WAIT_TIMEOUT Exception error <5>"), 2u);
    book_->ThrowOnStatus(false);
    clock_->Tick();
    EXPECT_EQ(book_->Status().size(), 1u);
    bool ran = false;
    connection_->PostTask([&] {
        ran = true;
        return S_OK;
    });
    ASSERT_TRUE(clock_->Settle());
    EXPECT_TRUE(ran);
}

// Terminate waits only stop_bound_ (50 ms) for a worker stuck in a task, reports that once and
// returns S_OK. The connection's state then lives on with the worker and is freed only after the
// task is released.
TEST_F(WorkerTest, TerminateIsBoundedByAStuckTaskAndTheWorkerFinishesSafelyLater) {
    stop_bound_ = std::chrono::milliseconds(50);
    Make();
    // The token lives as long as the connection's state, which the stuck worker holds.
    auto services = Services();
    // stop_service captures the token, so the weak_ptr expires exactly when the services held by
    // the state are destroyed.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> state_alive = token;
    services.session.stop_service = [token = std::move(token)] {};
    connection_ = std::make_unique<KOV_Connection>(store_, root_.get(), std::move(services));
    ASSERT_EQ(connection_->Initialize(), S_OK);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    connection_->PostTask([released, &entered] {
        entered.set_value();
        released.wait_for(std::chrono::seconds(30));
        return S_OK;
    });
    // Terminate is called only once the task has started, so it surely meets a busy worker.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(connection_->Terminate(), S_OK);
    EXPECT_EQ(reporter_->Count("did not end within 50 ms"), 1u);
    connection_.reset(); // the worker still runs the task
    EXPECT_FALSE(state_alive.expired());
    release.set_value();
    // The loop polls for up to 3000 × 10 ms = 30 s while the released worker ends and drops the
    // state.
    for (int i = 0; i < 3000 && !state_alive.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state_alive.expired());
}

// Losing an established line opens a new transport at once and records the error. A new line that
// then fails to open waits the full 30 ticks of AutoConnectTimeout before the next try.
TEST_F(WorkerTest, ALostLineReconnectsAtOnceButAFailedOpenWaitsForItsTime) {
    Establish();
    Transport()->Sink()->NetError(cid_, MCT_E_PEER_CLOSED, mvr::Bstr(u"peer closed").Get());
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ(Created(), 2); // at once, no tick needed
    ASSERT_EQ(book_->Errors().size(), 1u);
    EXPECT_EQ(book_->Errors()[0].second, MCT_E_PEER_CLOSED);

    // The new line fails at once: no new attempt until AutoConnectTimeout has passed.
    Transport()->Sink()->NetConnect(cid_, MCT_E_PEER_CLOSED);
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ(Created(), 2);
    clock_->Ticks(29);
    EXPECT_EQ(Created(), 2);
    clock_->Tick();
    EXPECT_EQ(Created(), 3);
}

// The session is up once the exchange accepts the login: a line lost right after the 510
// (before the 508 came) is a lost session, reopened at once, not a failed attempt.
TEST_F(WorkerTest, ALineLostRightAfterTheLoginWasAcceptedReopensAtOnce) {
    // Once the exchange has answered the login with 510, a lost line counts as a lost session and
    // is reopened at once, even before 508 arrives.
    Start();
    connection_->Connect(-1, nullptr);
    clock_->Ticks(2);
    ASSERT_EQ(Created(), 1);
    ASSERT_EQ(Transport()->Sink()->NetConnect(cid_, S_OK), S_OK);
    ASSERT_TRUE(clock_->Settle()); // LOGIN went out
    ExchangeSays(510);
    Transport()->Sink()->NetError(cid_, MCT_E_PEER_CLOSED, mvr::Bstr(u"peer closed").Get());
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ(Created(), 2) << reporter_->All();

    // A line lost before any 510 is a failed attempt: the next waits for its time.
    ASSERT_EQ(Transport()->Sink()->NetConnect(cid_, S_OK), S_OK);
    ASSERT_TRUE(clock_->Settle());
    Transport()->Sink()->NetError(cid_, MCT_E_PEER_CLOSED, mvr::Bstr(u"peer closed").Get());
    ASSERT_TRUE(clock_->Settle());
    EXPECT_EQ(Created(), 2);
    clock_->Ticks(30);
    EXPECT_EQ(Created(), 3);
}

// An order left unanswered puts the state into recovery on the next tick. Sixty ticks later the
// session logs out and a new transport is made, and the reconnect report counts two, since the
// first attempt made one too. A reply after the new login clears recovery and leaves nothing
// outstanding.
TEST_F(WorkerTest, OrdersLeftUnansweredRecoverAfterMaxRecoveryTimeout) {
    Establish();
    ASSERT_EQ(SendOrder().hr, S_OK);
    auto& state = dynamic_cast<KOV_Connection&>(*connection_).State();
    clock_->Tick();
    EXPECT_TRUE(state.Recovering());
    clock_->Ticks(59);
    EXPECT_EQ(Created(), 1);
    clock_->Tick(); // 60 s: log out, new transport
    EXPECT_EQ(Created(), 2);
    EXPECT_EQ(reporter_->Count("Reconnect started"), 2u); // the first attempt and this one
    // transports_[0] is the line that was given up; its last control text carries 490, the logout
    // code, at positions 4 to 6.
    const auto control = transports_[0]->ControlSent();
    EXPECT_EQ(control.back().substr(4, 3), "490");
    EXPECT_TRUE(state.Recovering()); // still at the limit; the next try is 60 s later
    LogIn();
    ExchangeData(Reply('3'));
    EXPECT_FALSE(state.Recovering());
    EXPECT_EQ(state.Outstanding(), 0u);
}

} // namespace
} // namespace connection_test
