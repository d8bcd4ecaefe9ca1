// The run loop against a fake gateway: the order of its steps for a stop, a restart, a
// failed start, a stop asked for by a session, requests that cross a start, and the
// release of the last client in the foreground.
#include "gateway/service/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvr4::server {
namespace {

using namespace std::chrono_literals;

// Records every step name in call order under one lock, because the loop's thread appends while
// the test thread reads. The class-object steps always answer S_OK; only Initialize (through
// on_initialize) and Terminate (through terminate_result) can be made to fail.
class FakeParts : public RunParts {
public:
    // Called at the start of each Initialize (with its number, from 1), on the loop's thread.
    std::function<HRESULT(int)> on_initialize = [](int) { return S_OK; };
    // Runs after "started" is already in the step list.
    std::function<void()> on_started = [] {};
    // Returned by every Terminate; the tests use it to check that a failed Terminate neither
    // blocks a restart nor blocks a stop.
    HRESULT terminate_result = S_OK;
    // Atomic because the test thread changes it while the loop reads it through ClientCount.
    std::atomic<long> clients{0};

    HRESULT RegisterClassObjects() override { return Add("register"); }
    HRESULT ResumeClassObjects() override { return Add("resume"); }
    HRESULT RevokeClassObjects() override { return Add("revoke"); }
    // The step is recorded before the hook runs, so a hook that calls Restart or Stop does so
    // after "initialize" is in the list. The counter is pre-incremented, so the first call sees 1
    // and the first restart sees 2.
    HRESULT Initialize() override {
        Add("initialize");
        return on_initialize(++initializes_);
    }
    HRESULT Terminate() override {
        Add("terminate");
        return terminate_result;
    }
    void Started() override {
        Add("started");
        on_started();
    }
    void Stopped() override { Add("stopped"); }
    // Errors go to their own list, so Steps can be compared with kOneRun without them.
    void ReportError(std::u16string_view text) override {
        std::lock_guard lock(mutex_);
        errors_.emplace_back(text);
    }
    long ClientCount() override { return clients.load(); }

    // Returns a copy taken under the lock, so the caller can compare it while the loop goes on
    // appending.
    std::vector<std::string> Steps() {
        std::lock_guard lock(mutex_);
        return steps_;
    }
    std::vector<std::u16string> Errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    // Always answers S_OK, so the three class-object overrides can return its result directly.
    HRESULT Add(const char* step) {
        std::lock_guard lock(mutex_);
        steps_.emplace_back(step);
        return S_OK;
    }
    std::mutex mutex_;
    std::vector<std::string> steps_;
    std::vector<std::u16string> errors_;
    int initializes_ = 0;
};

// Runs the loop on a thread of its own; the result comes within a generous bound.
class RunLoopTest : public ::testing::Test {
protected:
    // Runs Run on a separate thread through std::async, so the test thread stays free to call Stop
    // or Restart while the loop is blocked.
    void Start() {
        result_ = std::async(std::launch::async, [this] { return loop_.Run(parts_); });
    }
    // If Run has not returned within 30 s, this stops the loop and records a failure. get() then
    // waits for Run to end and hands back its HRESULT.
    HRESULT Result() {
        if (result_.wait_for(30s) != std::future_status::ready) {
            loop_.Stop();
            ADD_FAILURE() << "the run loop did not end";
        }
        return result_.get();
    }
    // Polls every 10 ms for up to 3000 rounds, about 30 s. Requiring at least `starts` starts
    // tells a finished restart apart from the first run, which also reports running.
    bool WaitRunning(int starts) {
        for (int i = 0; i < 3000; ++i) {
            if (loop_.Running() && loop_.Starts() >= starts)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    FakeParts parts_;
    RunLoop loop_;
    // Declared last so it is destroyed first. A future from std::async blocks in its destructor
    // until Run returns, and Run still uses loop_ and parts_ until then.
    std::future<HRESULT> result_;
};

// One start followed by one stop. The classes are registered before the first Initialize, resumed
// only after it succeeds, and revoked after Stopped.
const std::vector<std::string> kOneRun = {"register",  "initialize", "resume", "started",
                                          "terminate", "stopped",    "revoke"};

TEST_F(RunLoopTest, StopAfterStart) {
    Start();
    ASSERT_TRUE(WaitRunning(1));
    loop_.Stop();
    EXPECT_EQ(Result(), S_OK);
    EXPECT_EQ(parts_.Steps(), kOneRun);
}

// Between the two runs only terminate and initialize appear. There is no second register, resume
// or started, and stopped comes once, at the final stop.
TEST_F(RunLoopTest, RestartStartsAgainWithoutASecondStartedOrTouchingTheClasses) {
    Start();
    ASSERT_TRUE(WaitRunning(1));
    loop_.Restart(true);
    ASSERT_TRUE(WaitRunning(2));
    loop_.Stop();
    EXPECT_EQ(Result(), S_OK);
    EXPECT_EQ(parts_.Steps(),
              (std::vector<std::string>{"register", "initialize", "resume", "started", "terminate",
                                        "initialize", "terminate", "stopped", "revoke"}));
}

// Restart(false) leaves exactly the steps of a plain Stop.
TEST_F(RunLoopTest, RestartFalseStops) {
    Start();
    ASSERT_TRUE(WaitRunning(1));
    loop_.Restart(false);
    EXPECT_EQ(Result(), S_OK);
    EXPECT_EQ(parts_.Steps(), kOneRun);
}

// The failed Initialize is still followed by Terminate, to undo a partial start, and then by
// revoke. Resume, started and stopped never happen. Run returns the Initialize error, and one
// error report names the step and carries that code.
TEST_F(RunLoopTest, FailedStartTearsDownWhatItBuiltAndEnds) {
    parts_.on_initialize = [](int) { return E_ACCESSDENIED; };
    Start();
    EXPECT_EQ(Result(), E_ACCESSDENIED);
    EXPECT_EQ(parts_.Steps(),
              (std::vector<std::string>{"register", "initialize", "terminate", "revoke"}));
    ASSERT_EQ(parts_.Errors().size(), 1u);
    EXPECT_EQ(parts_.Errors()[0], u"CMCTService::Initialize error <0x80070005>");
}

// Failing only call number 2 lets the first start succeed and the restart fail. The run then ends
// with that error and without "stopped", although "started" was recorded.
TEST_F(RunLoopTest, FailedRestartEndsTheRunToo) {
    parts_.on_initialize = [](int n) { return n == 2 ? E_FAIL : S_OK; };
    Start();
    ASSERT_TRUE(WaitRunning(1));
    loop_.Restart(true);
    EXPECT_EQ(Result(), E_FAIL);
    EXPECT_EQ(parts_.Steps(),
              (std::vector<std::string>{"register", "initialize", "resume", "started", "terminate",
                                        "initialize", "terminate", "revoke"}));
}

// The restart is asked for while the first start is still inside Initialize. The test only
// requires that a second Initialize follows, so the request is not lost.
TEST_F(RunLoopTest, ARestartAskedForDuringAStartRestarts) {
    parts_.on_initialize = [this](int n) {
        if (n == 1)
            loop_.Restart(true);
        return S_OK;
    };
    Start();
    ASSERT_TRUE(WaitRunning(2));
    loop_.Stop();
    EXPECT_EQ(Result(), S_OK);
    const auto steps = parts_.Steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "initialize"), 2);
}

// However the two cross, a stop is never lost to a restart.
TEST_F(RunLoopTest, AStopWithOrAfterARestartStillStops) {
    // Each pass builds a fresh loop and fake, because each pass ends its run. In both orders the
    // expected steps hold a single initialize, so the stop wins and the pending restart is
    // dropped.
    for (const bool stop_first : {false, true}) {
        RunLoop loop;
        FakeParts parts;
        parts.on_initialize = [&](int) {
            if (stop_first) {
                loop.Restart(false); // as on 541: manual recovery
                loop.Restart(true);
            } else {
                loop.Restart(true);
                loop.Stop();
            }
            return S_OK;
        };
        // The lambda holds loop and parts by reference. result is declared after them, so it is
        // destroyed, and waits for Run, before they are.
        auto result = std::async(std::launch::async, [&] { return loop.Run(parts); });
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), S_OK);
        EXPECT_EQ(parts.Steps(), kOneRun) << "stop first: " << stop_first;
    }
}

// Each Terminate fails, once for the restart and once for the stop. The result is two identical
// error reports, yet the restart still happens and Run still returns S_OK.
TEST_F(RunLoopTest, AFailedTerminateStillRestartsOrStops) {
    parts_.terminate_result = E_FAIL;
    Start();
    ASSERT_TRUE(WaitRunning(1));
    loop_.Restart(true);
    ASSERT_TRUE(WaitRunning(2));
    loop_.Stop();
    EXPECT_EQ(Result(), S_OK);
    EXPECT_EQ(parts_.Errors(),
              (std::vector<std::u16string>{u"CMCTService::Terminate error <0x80004005>",
                                           u"CMCTService::Terminate error <0x80004005>"}));
}

// The loop polls ClientCount every kPollInterval. The count stays at zero for three intervals
// without stopping the loop, stays at one without stopping it, and the run ends by itself, with no
// Stop call, only when the count falls from one back to zero.
TEST_F(RunLoopTest, InTheForegroundTheLastClientLeavingStops) {
    loop_.SetStopOnLastRelease(true);
    Start();
    ASSERT_TRUE(WaitRunning(1));
    std::this_thread::sleep_for(RunLoop::kPollInterval * 3);
    EXPECT_TRUE(loop_.Running()) << "no client has come yet";
    parts_.clients = 1;
    std::this_thread::sleep_for(RunLoop::kPollInterval * 3);
    EXPECT_TRUE(loop_.Running());
    parts_.clients = 0;
    EXPECT_EQ(Result(), S_OK);
    EXPECT_EQ(parts_.Steps(), kOneRun);
}

// Without SetStopOnLastRelease, the same fall from one client to zero leaves the loop running
// until Stop.
TEST_F(RunLoopTest, WithTheRunWordTheLastClientLeavingDoesNotStop) {
    Start();
    ASSERT_TRUE(WaitRunning(1));
    parts_.clients = 1;
    std::this_thread::sleep_for(RunLoop::kPollInterval * 3);
    parts_.clients = 0;
    std::this_thread::sleep_for(RunLoop::kPollInterval * 3);
    EXPECT_TRUE(loop_.Running());
    loop_.Stop();
    EXPECT_EQ(Result(), S_OK);
}

// The override does not record a step, so an empty list shows that nothing after the refused
// registration ran. Run is called on the test thread because it is expected to return at once.
TEST_F(RunLoopTest, AFailedRegistrationEndsBeforeAnyStart) {
    struct Refusing : FakeParts {
        HRESULT RegisterClassObjects() override { return E_OUTOFMEMORY; }
    };
    Refusing parts;
    EXPECT_EQ(loop_.Run(parts), E_OUTOFMEMORY);
    EXPECT_TRUE(parts.Steps().empty());
}

} // namespace
} // namespace mvr4::server
