// Order flow control: each refusal, the outstanding limit released by this server's
// completing replies, the rate valve's fixed windows, the reject limit, and many brokers
// sending at once.
#include "connection_fixture.h"
#include "gateway/session/flow_control.h"
#include "interfaces/mct_results.h"

#include <algorithm>
#include <future>
#include <set>
#include <thread>

namespace connection_test {
namespace {

class FlowTest : public ConnectionTest {
protected:
    KOV_Connection& Kov() { return dynamic_cast<KOV_Connection&>(*connection_); }
    // Sends on another thread, for an order that waits for the clock.
    std::future<Sent> SendLater(std::u16string text = Order()) {
        return std::async(std::launch::async, [this, text] { return SendOrder(text); });
    }
    // Moves the clock until the waiting send has its answer.
    Sent Await(std::future<Sent>& later, std::uint32_t step = 100) {
        for (int i = 0; i < 10000; ++i) {
            if (later.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
                break;
            }
            clock_->Advance(step);
        }
        return later.get();
    }
};

TEST_F(FlowTest, EachLimitRefusesWithItsCode) {
    // Not usable.
    Start();
    EXPECT_EQ(SendOrder().hr, KOV_E_CONNECTION);
    EXPECT_EQ(reporter_->Count("IsConnectionOK()): There is a problem with the connection"), 1u);
    connection_.reset();

    // Outstanding limit, then the rate valve, each after the send time-out.
    SetPrivate(u"RateValveValue", 1);
    SetPrivate(u"RateValveTimeBasis", 100000);
    Establish();
    EXPECT_EQ(SendOrder().hr, S_OK);
    auto waiting = SendLater();
    EXPECT_EQ(Await(waiting).hr, KOV_E_TOO_MANY_PENDING);
    EXPECT_EQ(reporter_->Count("Too many pending messages"), 1u);
    EXPECT_EQ(reporter_->Count("Send timeout. Time expired"), 1u);
    ExchangeData(Reply('3'));
    waiting = SendLater();
    EXPECT_EQ(Await(waiting, 50).hr, KOV_E_RATE_VALVE);
    EXPECT_EQ(reporter_->Count("Maximume rate for sending orders reached"), 1u);
    EXPECT_EQ(Kov().State().Outstanding(), 0u); // the place taken is given back
    EXPECT_EQ(Transport()->DataSent().size(), 1u);
}

TEST_F(FlowTest, OutstandingPlaceIsReleasedOnlyByThisServersCompletingReply) {
    SetPrivate(u"SendTimeout", 500);
    Establish();
    ASSERT_EQ(SendOrder().hr, S_OK);
    EXPECT_EQ(Kov().State().Outstanding(), 1u);
    for (const std::string& other : {Reply('4'), Reply('3', false), Reply('3', true, "TF")}) {
        ExchangeData(other); // another server's, not complete, or no release kind
        EXPECT_EQ(Kov().State().Outstanding(), 1u);
    }
    auto waiting = SendLater();
    EXPECT_EQ(Await(waiting).hr, KOV_E_TOO_MANY_PENDING);
    ExchangeData(Reply('3'));
    EXPECT_EQ(Kov().State().Outstanding(), 0u);
    ExchangeData(Reply('3')); // a late answer finds nothing to release
    EXPECT_EQ(Kov().State().Outstanding(), 0u);
    EXPECT_EQ(SendOrder().hr, S_OK);
    EXPECT_EQ(Kov().State().Outstanding(), 1u);
}

TEST_F(FlowTest, WaitingOrderPassesWhenItsReplyComesWithinTheSendTimeout) {
    SetPrivate(u"SendTimeout", 5000);
    Establish();
    ASSERT_EQ(SendOrder().hr, S_OK);
    auto waiting = SendLater();
    clock_->Advance(1000);
    ExchangeData(Reply('3'));
    const Sent sent = Await(waiting, 1);
    EXPECT_EQ(sent.hr, S_OK);
    EXPECT_EQ(sent.sequence, 2u);
}

TEST(RateValve, FixedWindowsLetTheValueThrough) {
    struct Step {
        std::uint32_t at;
        bool passes;
    };
    // 3 per 1000 ms: the opener and two more; the refused call stays counted, and a new
    // window opens with the first call at least 1000 ms after the last one opened.
    constexpr Step kSteps[] = {{100, true},   {150, true},  {900, true},  {1000, false},
                               {1099, false}, {1100, true}, {1500, true}, {2099, true},
                               {2099, false}, {2100, true}};
    RateValve valve;
    for (const Step& step : kSteps) {
        EXPECT_EQ(valve.CheckAndSet(step.at, 1000, 3), step.passes) << step.at;
    }
    EXPECT_TRUE(valve.CheckAndSet(2100, 0, 3));
    EXPECT_TRUE(valve.CheckAndSet(2100, 1000, 0));
}

TEST_F(FlowTest, RateValveHoldsTheFourthOrderUntilTheNextWindow) {
    SetPrivate(u"RateValveValue", 3);
    SetPrivate(u"RateValveTimeBasis", 1000);
    SetPrivate(u"SendTimeout", 2000);
    SetPrivate(u"MaxOutstandingMessages", 9);
    Establish();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SendOrder().hr, S_OK);
    }
    auto fourth = SendLater();
    EXPECT_EQ(Await(fourth, 100).hr, S_OK);
    EXPECT_EQ(Transport()->DataSent().size(), 4u);
}

TEST_F(FlowTest, RejectLimitCountsOnlyThisServersRejections) {
    SetPrivate(u"MaxRejectMessages", 5);
    SetPrivate(u"MaxOutstandingMessages", 9);
    Establish();
    ExchangeData(Reply('7', true, "TR")); // another server's
    for (int i = 0; i < 4; ++i) {
        ExchangeData(Reply('3', true, "TR"));
    }
    EXPECT_EQ(SendOrder().hr, S_OK);
    ExchangeData(Reply(' ', true, "TR")); // a blank server counts as '0', not '3'
    EXPECT_EQ(SendOrder().hr, S_OK);
    ExchangeData(Reply('3', true, "TR"));
    EXPECT_EQ(Kov().State().Rejects(), 5u);
    EXPECT_EQ(SendOrder().hr, KOV_E_MAX_REJECTS);
    EXPECT_EQ(reporter_->Count("Illegal state. Max Reject messages"), 1u);
}

TEST_F(FlowTest, EveryTwoHundredthRejectIsReported) {
    Establish();
    for (int i = 0; i < 400; ++i) {
        ExchangeData(Reply('3', true, "TR"));
    }
    const auto reports = reporter_->Reports();
    const auto warnings = std::count_if(reports.begin(), reports.end(), [](const auto& r) {
        return r.kind == 'W' && r.text.find("The number of reject messages reached is") == 0;
    });
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(reporter_->Count("The number of reject messages reached is 200"), 1u);
    EXPECT_EQ(reporter_->Count("The number of reject messages reached is 400"), 1u);
}

TEST_F(FlowTest, OtherConnectionsCountNothing) {
    SetPrivate(u"MaxRejectMessages", 1, u"VORN");
    Establish<VORN_Connection>();
    ExchangeData(Reply('3', true, "TR"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SendOrder().hr, S_OK);
    }
    auto& state = dynamic_cast<VORN_Connection&>(*connection_).State();
    EXPECT_EQ(state.Outstanding(), 0u);
    EXPECT_EQ(state.Rejects(), 0u);
    EXPECT_EQ(connection_->TracksOutstandings(), 0);
}

TEST_F(FlowTest, ManyBrokersGetUniqueConsecutiveNumbersAndStoredOrders) {
    Establish<VORN_Connection>();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::future<std::vector<Sent>>> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.push_back(std::async(std::launch::async, [this, t] {
            std::vector<Sent> sent;
            for (int i = 0; i < kEach; ++i) {
                sent.push_back(SendOrder(Order(), static_cast<std::uint8_t>('A' + t)));
            }
            return sent;
        }));
    }
    std::set<std::uint32_t> numbers;
    std::set<std::uint32_t> ids;
    for (auto& sender : senders) {
        for (const Sent& sent : sender.get()) {
            EXPECT_EQ(sent.hr, S_OK);
            numbers.insert(sent.sequence);
            ids.insert(sent.message_id);
        }
    }
    ASSERT_EQ(numbers.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), std::uint32_t{kThreads * kEach});
    EXPECT_EQ(ids.size(), numbers.size());
}

TEST(OutstandingOrders, ThreadsTakingAtOnceNeverPassTheLimit) {
    OutstandingOrders orders;
    constexpr std::uint32_t kLimit = 3;
    std::atomic<std::uint32_t> highest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (orders.TryTake(kLimit)) {
                    std::uint32_t seen = orders.Count();
                    std::uint32_t high = highest.load();
                    while (seen > high && !highest.compare_exchange_weak(high, seen)) {
                    }
                    orders.Release();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(highest.load(), kLimit);
    EXPECT_EQ(orders.Count(), 0u);
    EXPECT_FALSE(orders.Release().has_value()); // never below 0
}

TEST_F(FlowTest, ThreadsWaitingAtTheLimitNeverTakeMoreThanIt) {
    SetPrivate(u"MaxOutstandingMessages", 3);
    Establish();
    std::vector<std::future<Sent>> sends;
    for (int i = 0; i < 6; ++i) {
        sends.push_back(SendLater());
    }
    int passed = 0;
    int refused = 0;
    for (auto& send : sends) {
        const HRESULT hr = Await(send).hr;
        passed += hr == S_OK;
        refused += hr == KOV_E_TOO_MANY_PENDING;
    }
    EXPECT_EQ(passed, 3);
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(Kov().State().Outstanding(), 3u);
}

// An order is kept before it goes out. One the line does not take keeps its number and its
// record and goes out when the exchange asks for it at its next session: the broker is told
// it was sent, with its message id, and it holds its outstanding place until the exchange
// answers it. A frame the transport refuses for itself can never leave: that order is
// refused and its place given back. Neither is tried again under a new number.
TEST_F(FlowTest, AnOrderTheLineDidNotTakeIsAnsweredAsSentAndGoesOutWhenAskedFor) {
    SetPrivate(u"MaxOutstandingMessages", 9);
    SetPrivate(u"SendTimeout", 300);
    Establish();
    Transport()->ScriptData({MCT_E_NOT_READY, KOV_E_SEND_TIMEOUT, KOV_E_BAD_ARGUMENT});
    struct Case {
        HRESULT answer;
        std::uint32_t outstanding;
    };
    constexpr Case kCases[] = {{S_OK, 1}, {S_OK, 2}, {KOV_E_BAD_ARGUMENT, 2}};
    std::uint32_t number = 0;
    for (const Case& c : kCases) {
        const Sent sent = SendOrder();
        EXPECT_EQ(sent.hr, c.answer) << number;
        EXPECT_EQ(sent.sequence, ++number);
        EXPECT_NE(sent.message_id, DataLog::npos) << number;
        EXPECT_EQ(Kov().State().Outstanding(), c.outstanding) << number;
    }
    EXPECT_EQ(reporter_->Count("is kept but the line did not take it"), 2u) << reporter_->All();
    EXPECT_EQ(reporter_->Count("Frame 1 is kept"), 1u);
    EXPECT_EQ(SendOrder().sequence, 4u);

    // A text the protocol refuses takes no number and is not tried again.
    const std::size_t before = reporter_->Count("Order text of");
    EXPECT_EQ(SendOrder(u"MB short").hr, E_INVALIDARG);
    EXPECT_EQ(reporter_->Count("Order text of"), before + 1);

    std::vector<std::uint32_t> stored;
    for (const auto& record : Records()) {
        if (record.Type() == EXCHANGE_KIND_MB) {
            stored.push_back(record.Reference());
        }
    }
    EXPECT_EQ(stored, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    ASSERT_EQ(Transport()->DataSent().size(), 1u);

    // The line drops; at the next session the exchange, which has 4 only, asks for what it
    // lacks and takes the kept frames under their numbers.
    Transport()->Sink()->NetError(cid_, MCT_E_PEER_CLOSED, mvr::Bstr(u"peer closed").Get());
    ASSERT_TRUE(clock_->Settle());
    ASSERT_EQ(Created(), 2);
    ASSERT_EQ(Transport()->Sink()->NetConnect(cid_, S_OK), S_OK);
    ASSERT_TRUE(clock_->Settle());
    ExchangeSays(510);
    ExchangeSays(508, "00000000");
    ASSERT_TRUE(clock_->Settle());
    const auto resent = Transport()->DataSent();
    ASSERT_GE(resent.size(), 2u);
    EXPECT_EQ(resent[0].substr(4, 9), "Y00000001");
    EXPECT_EQ(resent[1].substr(4, 9), "Y00000002");
    for (int answered = 0; answered < 2; ++answered) {
        ExchangeData(Reply('3'));
    }
    EXPECT_EQ(Kov().State().Outstanding(), 1u); // 4's place, until it is answered
}

TEST_F(FlowTest, AFullDataLogStillSendsAndIsReported) {
    SetPrivate(u"MaxOutstandingMessages", 9);
    Start(600);
    connection_->Connect(-1, nullptr);
    clock_->Ticks(2);
    ASSERT_EQ(Created(), 1) << reporter_->All();
    LogIn();
    Sent sent{};
    for (int i = 0; i < 20 && sent.message_id != DataLog::npos; ++i) {
        sent = SendOrder();
        ASSERT_EQ(sent.hr, S_OK);
    }
    EXPECT_EQ(sent.message_id, DataLog::npos);
    EXPECT_GE(reporter_->Count("The data log is full"), 1u);
}

// A full log refuses every record until the next start: a few refusals a minute reach the
// event log, and every one the trace log.
TEST_F(FlowTest, AFullDataLogIsReportedAFewTimesAMinuteAndTracedForEachRecord) {
    Start(600);
    connection_->Connect(-1, nullptr);
    clock_->Ticks(2);
    ASSERT_EQ(Created(), 1) << reporter_->All();
    LogIn();
    constexpr int kOrders = 50;
    for (int i = 0; i < kOrders; ++i) {
        ASSERT_EQ(SendOrder().hr, S_OK);
        ExchangeData(Reply('3'));
    }
    std::size_t events = 0;
    std::size_t traced = 0;
    for (const auto& report : reporter_->Reports()) {
        if (report.text.find("The data log is full") != std::string::npos) {
            (report.kind == 'T' ? traced : events) += 1;
        }
    }
    EXPECT_EQ(events, KOV_Connection::Core::kUnstoredReportBurst);
    EXPECT_GT(events + traced, std::size_t{2 * kOrders - 20}) << "each record not stored";
}

} // namespace
} // namespace connection_test
