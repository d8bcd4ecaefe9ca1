// A gateway that stops answering: whatever call to it is under way, the client's session
// messages and the refusals the trader decides leave within their own bound, a chain of calls
// costs one call time-out, not one per call, and no order is sent into the silence. An order
// whose call runs out of time at a gateway that is only slow is answered as the gateway decides
// once it runs the call, never refused before.
#include "trader_fixture.h"

#include "components/trader-gateway/trader.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/loopback_link.h"
#include "tests/support/event_log_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace mvr::trader::test {
namespace {

using Clock = std::chrono::steady_clock;

// How long a held call may wait for the test to let it go.
constexpr auto kHeldBound = std::chrono::seconds(60);
// How soon a session message's answer, and a refusal once decided, reach the host.
constexpr auto kAnswerBound = std::chrono::seconds(2);
// What delivery and scheduling may add to a message's own bound.
constexpr auto kDeliverySlack = std::chrono::seconds(3);

// The gateway as the test has it: answering, holding every call (or only those of one name)
// until let go (a gateway stopped while a long call time-out runs), or silent (each call runs
// out its time-out, `call_time` here). It records each call and how it ended, and can call
// the trader back meanwhile.
struct Gateway {
    enum class Mode { answering, holding, silent };

    std::mutex mutex;
    std::condition_variable changed;
    Mode mode = Mode::answering;
    // A call that runs out of time is still run once the gateway answers again, with this
    // result (S_OK: the message is sent as any other; a failure with `late_text`); without
    // `late`, it is never run.
    bool late = false;
    HRESULT late_answer = S_OK;
    std::u16string late_text;
    std::string held_name; // holding only calls of this name (all when empty)
    int held = 0;          // calls held now
    std::vector<std::string> calls;
    std::chrono::milliseconds call_time{300};
    // How long a check takes when answered (set before the trader starts).
    std::chrono::milliseconds check_time{0};

    // The trader's link's callback into it, as the link sets it while it lives.
    std::function<void()> call_back;

    void Reach(std::function<void()> call) {
        const std::lock_guard lock(mutex);
        call_back = std::move(call);
    }
    // Calls the trader back once, as the gateway's notification thread would.
    void CallBack() {
        std::function<void()> call;
        {
            const std::lock_guard lock(mutex);
            call = call_back;
        }
        if (call)
            call();
    }
    void Set(Mode m, std::string only = {}) {
        {
            const std::lock_guard lock(mutex);
            mode = m;
            held_name = std::move(only);
        }
        changed.notify_all();
    }
    // Holds or times out the call `name`; true when it ran out of time.
    bool Delay(const char* name) {
        std::unique_lock lock(mutex);
        const auto holds = [&] {
            return mode == Mode::holding && (held_name.empty() || held_name == name);
        };
        if (holds()) {
            ++held;
            changed.notify_all();
            changed.wait_for(lock, kHeldBound, [&] { return !holds(); });
            --held;
        }
        if (mode == Mode::silent) {
            changed.wait_for(lock, call_time, [&] { return mode != Mode::silent; });
            calls.push_back(std::string(name) + " timed out");
            return true;
        }
        calls.emplace_back(name);
        return false;
    }
    // Waits until the gateway answers, at most until `until`.
    bool AwaitAnswering(Clock::time_point until) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, until, [&] { return mode == Mode::answering; });
    }
    bool WaitHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHeldBound, [&] { return held > 0; });
    }
    bool Holding() {
        const std::lock_guard lock(mutex);
        return held > 0;
    }
    std::vector<std::string> Calls() {
        const std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t Count(const std::string& call) {
        const auto all = Calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
    }
};

class TestGatewayLink final : public LoopbackLink {
public:
    TestGatewayLink(LinkReplies& replies, std::shared_ptr<Gateway> gateway)
        : LoopbackLink(replies), gateway_(std::move(gateway)) {
        // The gateway echoing an order it sends, as it does to an administrator.
        gateway_->Reach([&replies] { replies.Reply(0, u"echo", 0, VARIANT_TRUE, 0, 0); });
    }
    ~TestGatewayLink() override { gateway_->Reach(nullptr); }

    HRESULT Register(const LinkSetup& setup, std::int32_t& user_id,
                     std::u16string& error) override {
        return Delay("register", error) ? RPC_E_TIMEOUT
                                        : LoopbackLink::Register(setup, user_id, error);
    }
    HRESULT Unregister(std::u16string& error) override {
        return Delay("unregister", error) ? RPC_E_TIMEOUT : LoopbackLink::Unregister(error);
    }
    HRESULT IsConnectionOK(std::int16_t connection, std::u16string& error) override {
        std::this_thread::sleep_for(gateway_->check_time);
        return Delay("check", error) ? RPC_E_TIMEOUT
                                     : LoopbackLink::IsConnectionOK(connection, error);
    }
    HRESULT LostMessages(std::int16_t connection, std::uint32_t after,
                         std::vector<LostMessage>& out, std::u16string& error) override {
        return Delay("lost", error) ? RPC_E_TIMEOUT
                                    : LoopbackLink::LostMessages(connection, after, out, error);
    }
    HRESULT Send(std::u16string_view text, std::uint64_t created, SentMessage& sent,
                 std::u16string& error) override {
        if (!Delay("send", error))
            return LoopbackLink::Send(text, created, sent, error);
        if (gateway_->late)
            sent.late = std::make_shared<LateCall>(*this, gateway_, text, created);
        return RPC_E_TIMEOUT;
    }

private:
    // The call that ran out of time, run once the gateway answers again.
    class LateCall final : public LateSend {
    public:
        LateCall(TestGatewayLink& link, std::shared_ptr<Gateway> gateway, std::u16string_view text,
                 std::uint64_t created)
            : link_(link), gateway_(std::move(gateway)), text_(text), created_(created) {}
        std::optional<HRESULT> Await(Clock::time_point until, std::u16string& error) override {
            if (!gateway_->AwaitAnswering(until))
                return std::nullopt;
            if (FAILED(gateway_->late_answer)) {
                error = gateway_->late_text;
                return gateway_->late_answer;
            }
            SentMessage sent;
            return link_.LoopbackLink::Send(text_, created_, sent, error);
        }

    private:
        TestGatewayLink& link_; // outlives the trader's wait for this
        std::shared_ptr<Gateway> gateway_;
        std::u16string text_;
        std::uint64_t created_;
    };

    bool Delay(const char* name, std::u16string& error) {
        if (!gateway_->Delay(name))
            return false;
        error = u"Call timed out.";
        return true;
    }
    std::shared_ptr<Gateway> gateway_;
};

std::string SilenceOrder(int n) {
    return "11=G" + std::to_string(n) +
           "|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|55=ALPHA|54=1|38=100|40=7|44=10|"
           "60=20260101-00:00:00|";
}

class GatewaySilence : public TraderTest {
protected:
    void StartLoggedOn() {
        auto trader = CKOV5_Trader::Create(
            [&](LinkReplies& r) { return std::make_unique<TestGatewayLink>(r, gateway_); });
        ASSERT_NO_FATAL_FAILURE(StartMade(trader));
        Logon(1, "98=0|108=3600|");
    }
    void TearDown() override {
        gateway_->Set(Gateway::Mode::answering);
        TraderTest::TearDown();
    }
    // The calls made since the first one that ran out of time, that one included.
    std::vector<std::string> CallsFromTheFirstTimeOut() {
        auto calls = gateway_->Calls();
        const auto first = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
            return c.find("timed out") != std::string::npos;
        });
        return {first, calls.end()};
    }

    std::shared_ptr<Gateway> gateway_ = std::make_shared<Gateway>();
};

// The link check is under way and the gateway does not answer it: a TestRequest is answered
// at once, the orders meanwhile are refused at their bound, and a Logout is answered, after
// their refusals, all while the call still waits.
TEST_F(GatewaySilence, TheSessionGoesOnWhileACallToTheGatewayWaits) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::holding);
    ASSERT_TRUE(gateway_->WaitHeld());
    const auto sent = Clock::now();
    for (int n = 1; n <= 2; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), SilenceOrder(n)), S_OK);
    ASSERT_EQ(FromClient("35=1|", 4, "112=HELD|"), S_OK);
    ASSERT_TRUE(WaitForTypeUntil(HEARTBEAT_MESSAGE_TYPE, 1, Clock::now() + kAnswerBound));
    EXPECT_EQ(hook_->OfType(HEARTBEAT_MESSAGE_TYPE).front().Value(TestReqID), "HELD");
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, 2, sent + kGatewayWait + kDeliverySlack));
    EXPECT_GE(Clock::now() - sent, kGatewayWait - std::chrono::seconds(1));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 2));
        EXPECT_EQ(rejects[i].Value(Text),
                  "The gateway did not take the message within 10 s; it was not sent.");
    }
    ASSERT_EQ(FromClient("35=5|", 5), S_OK);
    ASSERT_TRUE(WaitForTypeUntil(LOGOUT_MESSAGE_TYPE, 1, Clock::now() + kAnswerBound));
    EXPECT_TRUE(gateway_->Holding()) << "the call ended meanwhile";
    EXPECT_EQ(hook_->Messages().back().type, LOGOUT_MESSAGE_TYPE);
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// The client's session ends (its line refused a Heartbeat) while its orders wait behind a
// call to the gateway, and the next Logon comes: the orders were taken in the session before,
// so they are refused, not sent ahead of the new session's registration, and the Logon is
// answered.
TEST_F(GatewaySilence, ANewLogonRefusesWhatTheSessionBeforeLeftWaiting) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::holding);
    ASSERT_TRUE(gateway_->WaitHeld());
    for (int n = 1; n <= 2; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), SilenceOrder(n)), S_OK);
    hook_->FailWith(E_FAIL, HEARTBEAT_MESSAGE_TYPE);
    ASSERT_EQ(FromClient("35=1|", 4, "112=GONE|"), S_OK);
    ASSERT_TRUE(WaitState(1));
    hook_->FailWith(S_OK);

    const auto logon = Clock::now();
    ASSERT_EQ(FromClient("35=A|", 5, "98=0|108=3600|"), S_OK);
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, 2, logon + kAnswerBound));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 2));
        EXPECT_EQ(rejects[i].Value(Text),
                  "The session ended before the message reached the gateway; it was not sent.");
    }
    gateway_->Set(Gateway::Mode::answering);
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE, 2));
    EXPECT_TRUE(WaitState(2));
    EXPECT_EQ(gateway_->Count("send"), 0u);
    EXPECT_TRUE(hook_->OfType(kinds::EXECUTION_REPORT).empty());
}

// The link check runs out of time: the trader does not go on to release and remake the link,
// each a call that would run out of time too; it asks again at its next check, and the
// client's session stays. Once the gateway answers, orders go through again.
TEST_F(GatewaySilence, AChainOfCallsEndsAtTheFirstCallTheGatewayDoesNotAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::silent);
    ASSERT_TRUE(WaitFor([&] { return gateway_->Count("check timed out") >= 3; }));
    gateway_->Set(Gateway::Mode::answering);
    for (const auto& call : CallsFromTheFirstTimeOut())
        EXPECT_TRUE(call == "check timed out" || call == "check") << call;
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
    EXPECT_EQ(State(), 2);
    ASSERT_EQ(FromClient("35=D|", 2, SilenceOrder(1)), S_OK);
    EXPECT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
}

// An order's call runs out of time at a gateway that only stops answering for a while: the
// order is not refused, since the gateway may still run the call; the orders after it are not
// sent into the silence, each a call time-out of its own, but wait for the gateway to answer,
// and are refused at their bound when it does not. Once it answers, the order it ran late is
// reported, and orders go through again.
TEST_F(GatewaySilence, NoOrderIsSentToAGatewayThatHasStoppedAnswering) {
    // Only the trader's own asking checks the link here.
    SetNumber(kTraderSection, u"Timeout", 60'000);
    gateway_->late = true;
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::silent);
    const auto sent = Clock::now();
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), SilenceOrder(n)), S_OK);
    ASSERT_TRUE(WaitForTypeUntil(REJECT_MESSAGE_TYPE, 2, sent + kGatewayWait + kDeliverySlack));
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    for (std::size_t i = 0; i < rejects.size(); ++i) {
        EXPECT_EQ(rejects[i].Value(RefSeqNum), std::to_string(i + 3));
        EXPECT_EQ(rejects[i].Value(Text),
                  "The gateway did not take the message within 10 s; it was not sent.");
    }
    EXPECT_EQ(gateway_->Count("send timed out"), 1u);
    for (const auto& call : CallsFromTheFirstTimeOut())
        EXPECT_TRUE(call == "send timed out" || call == "check timed out") << call;
    gateway_->Set(Gateway::Mode::answering);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    EXPECT_EQ(hook_->OfType(kinds::EXECUTION_REPORT)[0].Value(ClOrdID), "G1");
    ASSERT_EQ(FromClient("35=D|", 5, SilenceOrder(4)), S_OK);
    EXPECT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    EXPECT_EQ(hook_->OfType(REJECT_MESSAGE_TYPE).size(), 2u);
    EXPECT_TRUE(hook_->OfType(LOGOUT_MESSAGE_TYPE).empty());
}

// What the gateway answers late to a call that ran out of time decides the order's fate: sent,
// its report; refused, the gateway's reason. The order after it goes only then.
struct LateOutcome {
    const char* name;
    HRESULT answer;
    const char16_t* text;
};

void PrintTo(const LateOutcome& outcome, std::ostream* os) {
    *os << outcome.name;
}

class LateAnswers : public GatewaySilence, public ::testing::WithParamInterface<LateOutcome> {};

TEST_P(LateAnswers, AnOrderWhoseCallRanOutOfTimeIsAnsweredAsTheGatewayDecides) {
    const LateOutcome& outcome = GetParam();
    // Only the trader's own asking checks the link here: a check that found the gateway silent
    // first would keep the order from being sent at all.
    SetNumber(kTraderSection, u"Timeout", 60'000);
    gateway_->late = true;
    gateway_->late_answer = outcome.answer;
    gateway_->late_text = outcome.text;
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::silent);
    ASSERT_EQ(FromClient("35=D|", 2, SilenceOrder(1)), S_OK);
    ASSERT_TRUE(WaitFor([&] { return gateway_->Count("send timed out") == 1; }));
    ASSERT_EQ(FromClient("35=D|", 3, SilenceOrder(2)), S_OK);
    // The trader has gone on to ask whether the gateway answers; the order waits meanwhile.
    ASSERT_TRUE(WaitFor([&] { return gateway_->Count("check timed out") >= 1; }));
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty()) << Story();
    EXPECT_EQ(gateway_->Count("send"), 0u);
    gateway_->Set(Gateway::Mode::answering);
    const bool taken = SUCCEEDED(outcome.answer);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, taken ? 2 : 1)) << Story();
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    EXPECT_EQ(reports.back().Value(ClOrdID), "G2");
    if (taken) {
        EXPECT_EQ(reports.front().Value(ClOrdID), "G1");
        EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
        return;
    }
    const auto rejects = hook_->OfType(REJECT_MESSAGE_TYPE);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].Value(RefSeqNum), "2");
    EXPECT_EQ(rejects[0].Value(Text), text::Narrow(outcome.text));
}

constexpr LateOutcome kLateOutcomes[] = {
    {"Taken", S_OK, u""},
    {"Refused", E_FAIL, u"*S* Cannot send message."},
};
INSTANTIATE_TEST_SUITE_P(Outcomes, LateAnswers, ::testing::ValuesIn(kLateOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// The link check holds the gateway's calls for a moment every Timeout: an order that comes
// meanwhile waits its turn, and is not traced as waiting for a catch-up that does not run.
TEST_F(GatewaySilence, AnOrderMeetingTheLinkCheckIsNotTracedAsWaitingForACatchUp) {
    constexpr int kOrders = 200;
    gateway_->check_time = std::chrono::milliseconds(30);
    SetNumber(u"Loggers\\{72ED479C-81D2-4E6E-A589-369D713DA0F8}", u"LogTraceFlag", 1);
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    for (int n = 1; n <= kOrders; ++n) {
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), SilenceOrder(n)), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kOrders));
    EXPECT_GT(gateway_->Count("check"), 3u);
    EXPECT_FALSE(mvr::test::EventLogHas(event_log_, "catching up")) << "traced as catching up";
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

// The gateway takes no message for longer than the bound, but does something else for the
// trader meanwhile (a call answered, a callback): what waits has not stalled.
struct Progress {
    std::string name;
    // The trader's Timeout: how soon a link check follows an answer.
    DWORD timeout_ms;
    // What the gateway does at each step while it takes nothing (steps of kProgressStep from
    // when the first order's send began).
    std::function<void(Gateway&, int step)> at_step;

    friend void PrintTo(const Progress& progress, std::ostream* out) { *out << progress.name; }
};

// Nothing is taken for this many steps from the first send: longer than the bound.
constexpr auto kProgressStep = kGatewayWait / 5;
constexpr int kProgressSteps = 6;

class ProgressCases : public GatewaySilence, public ::testing::WithParamInterface<Progress> {};

TEST_P(ProgressCases, WhatWaitsIsNotRefusedWhileTheGatewayDoesSomethingForTheTrader) {
    constexpr int kOrders = 3;
    SetNumber(kTraderSection, u"Timeout", GetParam().timeout_ms);
    ASSERT_NO_FATAL_FAILURE(StartLoggedOn());
    gateway_->Set(Gateway::Mode::holding, "send");
    for (int n = 1; n <= kOrders; ++n)
        ASSERT_EQ(FromClient("35=D|", static_cast<std::uint32_t>(n + 1), SilenceOrder(n)), S_OK);
    ASSERT_TRUE(gateway_->WaitHeld());
    const auto taken = Clock::now();
    for (int step = 1; step < kProgressSteps; ++step) {
        std::this_thread::sleep_until(taken + step * kProgressStep);
        GetParam().at_step(*gateway_, step);
    }
    std::this_thread::sleep_until(taken + kProgressSteps * kProgressStep);
    gateway_->Set(Gateway::Mode::answering);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, kOrders))
        << hook_->OfType(REJECT_MESSAGE_TYPE).size() << " refused";
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
    EXPECT_EQ(gateway_->Count("send"), static_cast<std::size_t>(kOrders));
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, ProgressCases,
    ::testing::Values(
        // The send is answered late, and the link check that follows is held as long again.
        Progress{"AnAnswerToACall", 1000,
                 [](Gateway& gateway, int step) {
                     if (step == 3)
                         gateway.Set(Gateway::Mode::holding, "check");
                 }},
        // The send is held all along, while the gateway calls the trader back.
        Progress{"ACallback", 60'000, [](Gateway& gateway, int) { gateway.CallBack(); }}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace mvr::trader::test
