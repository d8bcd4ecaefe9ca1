// The send path and the reply road of a trader whose codec is the real exchange codec: the
// client's order leaves as an exchange text, and what the gateway calls back with (texts
// the fake exchange makes) reaches the client, or not, by its code, id, flag and the
// session's state.
#include "tests/components/trader-gateway/reply_road_fixture.h"

#include "tests/components/codec-exchange/text_builder.h"

#include <atomic>
#include <thread>

namespace mvr::trader::test {
namespace {

// A member's new order as the gateway sends it (server '3', broker 'A', member sequence
// 000042), for replies made without the trader sending anything.
std::u16string MemberOrder() {
    return xc::testing::TextBuilder("MB", 253)
        .Put(2, " 23A")
        .Put(6, "C")
        .Put(7, "M001")
        .Put(11, "TRD01")
        .Put(16, "000042")
        .Put(22, "XATH")
        .Put(26, "M")
        .Put(27, "N")
        .Put(28, "B")
        .Put(29, "ACC1")
        .Put(41, "NN")
        .Put(43, "ALPHA")
        .Put(58, "4")
        .Put(59, "EUR")
        .Put(62, "000125000")
        .Put(71, "000000001500")
        .Put(83, "000000001500")
        .Put(95, "000000000000")
        .Put(107, "000000000000")
        .Put(119, "DNL")
        .Put(154, "ORD-0001")
        .Put(205, "O00")
        .Put(208, "0000012345N0000000000X0000000000X0000000000A0");
}

TEST_F(ReplyRoad, AnOrderLeavesAsAnExchangeTextAndCarriesTheGatewaysIds) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string sent = InFlow();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.substr(0, 2), u"MB");
    // The logged client order carries the gateway's id and reference number.
    bool found = false;
    for (const auto& r : LogRecords())
        if (r.kind == 2 && r.type == kinds::ORDER_SINGLE)
            found = true;
    EXPECT_TRUE(found);
    EXPECT_TRUE(hook_->OfType(REJECT_MESSAGE_TYPE).empty());
}

TEST_F(ReplyRoad, AGatewayRefusalIsASessionRejectWithItsDescription) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    Logon();
    AnnounceRoadVenue();
    link_->refusal = u"*S* Connection is down.";
    ASSERT_EQ(FromClient("35=D|", 2, RoadOrder(1)), S_OK);
    ASSERT_TRUE(hook_->WaitForType(REJECT_MESSAGE_TYPE));
    const Seen reject = hook_->OfType(REJECT_MESSAGE_TYPE).front();
    EXPECT_EQ(reject.Value(Text), "*S* Connection is down.");
    EXPECT_EQ(reject.Value(RefSeqNum), "2");
    EXPECT_EQ(reject.Get(RefTagID).value_or("0"), "0");
}

// One callback, then a probe: the exchange's report with the same id. How many reports the
// client gets tells whether the first was delivered and whether it consumed the id.
struct RoadCase {
    const char* name;
    enum class Text { report, member_order, user_text, status } text;
    std::int16_t connection;
    VARIANT_BOOL sent;
    std::size_t reports; // after both callbacks
    friend void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }
};

constexpr RoadCase kRoadCases[] = {
    {"an exchange report is delivered; the same id again is ignored", RoadCase::Text::report,
     kRoadConnection, VARIANT_FALSE, 1},
    {"a replayed report is delivered once too", RoadCase::Text::report, 1003, VARIANT_FALSE, 1},
    {"an echoed client text is dropped before its id counts", RoadCase::Text::report,
     kRoadConnection, VARIANT_TRUE, 1},
    {"a member order (MB) is dropped before its id counts", RoadCase::Text::member_order,
     kRoadConnection, VARIANT_FALSE, 1},
    {"a user text (UR) consumes its id and is dropped", RoadCase::Text::user_text, kRoadConnection,
     VARIANT_FALSE, 0},
    {"a message kept in exchange form (type 10) is logged, not delivered", RoadCase::Text::status,
     kRoadConnection, VARIANT_FALSE, 0},
};

class ReplyRoadCases : public ReplyRoad, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(ReplyRoadCases, ReachTheClientByCodeIdAndFlag) {
    const RoadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    const std::u16string report = ExchangeReply(order);
    ASSERT_EQ(report.substr(0, 2), u"TB");
    std::u16string first;
    switch (c.text) {
    case RoadCase::Text::report:
        first = report;
        break;
    case RoadCase::Text::member_order:
        first = order;
        break;
    case RoadCase::Text::user_text:
        first = u"UR" + report.substr(2);
        break;
    case RoadCase::Text::status:
        first = u"SR    ";
        break;
    }
    constexpr std::uint32_t kId = 500;
    EXPECT_EQ(Callback(first, kId, c.connection, c.sent), S_OK);
    EXPECT_EQ(Callback(report, kId), S_OK);
    // Anything delivered goes before the Heartbeat that answers this TestRequest.
    ASSERT_EQ(FromClient("35=1|", 3, "112=PROBE|"), S_OK);
    ASSERT_TRUE(hook_->WaitForType(HEARTBEAT_MESSAGE_TYPE));
    ASSERT_TRUE(WaitFor([&] { return Reports() >= c.reports; }));
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    ASSERT_EQ(reports.size(), c.reports);
    if (!reports.empty()) {
        EXPECT_EQ(reports[0].Value(ZarixMsgInfo), "500");
        EXPECT_EQ(reports[0].Value(SecondaryOrderID), "500");
        EXPECT_EQ(reports[0].Value(ZarixMsgRefNum), "0");
        EXPECT_EQ(reports[0].Value(ClOrdID), "R1");
    }
    if (c.text == RoadCase::Text::status) {
        trader_->Terminate(VARIANT_FALSE);
        bool logged = false;
        for (const auto& r : LogRecords())
            logged = logged || (r.kind == 4 && r.type == ZARIX_MESSAGE_TYPE && r.value == kId);
        EXPECT_TRUE(logged);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyRoadCases, ::testing::ValuesIn(kRoadCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A report the host refused (the client's line went) is kept, made from its log text, for
// the client's next session. There it goes under the number it first went with, as a message
// sent again: PossDupFlag Y, its first SendingTime in OrigSendingTime and the time it goes
// now as SendingTime, so that a client that checks SendingTime against its clock takes it
// however long it was away. The log keeps the message as it first went.
TEST_F(ReplyRoad, AReportTheHostRefusedGoesInTheNextSessionAsSentAgain) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    // Nothing waits before the report: it is handed over at once, and refused.
    ASSERT_TRUE(hook_->WaitForType(LOGON_MESSAGE_TYPE));
    hook_->FailWith(E_FAIL, kinds::EXECUTION_REPORT);
    const std::size_t inits = hook_->OfType(INIT_MESSAGE_TYPE).size();
    time::Clock::SetOffset(-std::chrono::minutes(10));
    EXPECT_EQ(Callback(ExchangeReply(order), 600), S_OK);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT));
    ASSERT_TRUE(WaitState(1));
    // The client logs on again to the listener the session's end started afresh.
    ASSERT_TRUE(hook_->WaitForType(INIT_MESSAGE_TYPE, inits + 1));
    time::Clock::Reset();
    hook_->FailWith(S_OK);

    Logon(3);
    ASSERT_TRUE(hook_->WaitForType(kinds::EXECUTION_REPORT, 2));
    const Seen first = hook_->OfType(kinds::EXECUTION_REPORT)[0];
    const Seen again = hook_->OfType(kinds::EXECUTION_REPORT)[1];
    EXPECT_EQ(again.Value(MsgSeqNum), first.Value(MsgSeqNum));
    EXPECT_EQ(again.Value(PossDupFlag), "Y");
    EXPECT_FALSE(first.Get(OrigSendingTime));
    EXPECT_EQ(again.Value(OrigSendingTime), first.Value(SendingTime));
    EXPECT_GT(again.Value(SendingTime), first.Value(SendingTime));
    std::size_t logged = 0;
    for (const auto& r : LogRecords()) {
        if (r.kind != 4 || r.type != kinds::EXECUTION_REPORT)
            continue;
        ++logged;
        EXPECT_EQ(r.text.find("\x01"
                              "43="),
                  std::string::npos)
            << r.text;
        EXPECT_NE(r.text.find("\x01"
                              "52=" +
                              first.Value(SendingTime) + "\x01"),
                  std::string::npos)
            << r.text;
    }
    EXPECT_EQ(logged, 1u);
}

// A report the order check cannot correct (it names no client order) is still the
// exchange's word: the client gets it and the gateway's callback succeeds.
TEST_F(ReplyRoad, AReportThatFailsTheOrderCheckIsStillDelivered) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    std::u16string report = ExchangeReply(InFlow());
    ASSERT_GT(report.size(), 191u);
    report.replace(175, 16, 16, u' ');
    EXPECT_EQ(Callback(report, 600), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Reports() == 1; }));
    const Seen delivered = hook_->OfType(kinds::EXECUTION_REPORT).front();
    EXPECT_EQ(delivered.Value(ClOrdID), "<none>");
    EXPECT_EQ(delivered.Value(ZarixMsgInfo), "600");
}

// A trader hearing the gateway as an administrator gets every connection's texts, and each
// connection numbers its own and calls back from its own thread, so a later id of one may come
// before an earlier id of another. A text is dropped only when its own id was taken on its
// connection, never for lying below the last one: the gateway stores a frame it had lost,
// asked for again, under its own number after higher ones.
TEST_F(ReplyRoad, IdsAreCheckedPerConnection) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    const struct {
        std::int16_t connection;
        std::uint32_t id;
        std::size_t reports; // delivered so far
    } steps[] = {
        {2, 1000, 1},   // another connection, numbered far ahead
        {0, 900, 2},    // the trader's own connection, a lower number: still new
        {0, 900, 2},    // the same id again
        {2, 1000, 2},   // the same id again, on the other connection
        {2, 950, 3},    // below that connection's last id, stored late: new
        {1000, 950, 4}, // replayed on the trader's own connection: not taken there yet
        {1000, 900, 4}, // replayed, taken live already
        {0, 1100, 5},
    };
    unsigned number = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "connection " << step.connection << " id " << step.id);
        EXPECT_EQ(Callback(ExchangeReply(order, number++), step.id, step.connection), S_OK);
        // The last step delivers, so waiting for its count also shows the drops stayed drops.
        if (&step == &steps[std::size(steps) - 1] || step.reports > Reports()) {
            ASSERT_TRUE(WaitFor([&] { return Reports() == step.reports; })) << Reports();
        }
    }
    EXPECT_EQ(Reports(), 5u);
}

// An exchange reject without the member's sequence number carries no execution id: the
// gateway's message id stands in for it.
TEST_F(ReplyRoad, AnExecutionReportWithoutExecIdTakesTheGatewayId) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    const std::u16string reject = xc::testing::TextBuilder("TR", 467)
                                      .Put(7, "M001")
                                      .Put(11, "TRD01")
                                      .Put(22, "XATH")
                                      .Put(26, "037")
                                      .Put(29, "R1")
                                      .Put(47, order.substr(0, 253))
                                      .Put(447, "20260315093000123456");
    EXPECT_EQ(Callback(reject, 700), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Reports() == 1; })) << [&] {
        std::string all;
        for (const auto& m : hook_->Messages())
            all += std::to_string(m.type) + " ";
        return all + text::Narrow(reject);
    }();
    const Seen delivered = hook_->OfType(kinds::EXECUTION_REPORT).front();
    EXPECT_EQ(delivered.Value(ExecID), "700");
    EXPECT_EQ(delivered.Value(SecondaryOrderID), "700");
}

// Two threads bring the same gateway messages at once (a live callback and a replay can)
// while the worker delivers the client's session answers: the client sees each message
// once, in id order, with MsgSeqNums rising by one.
TEST_F(ReplyRoad, CallbacksFromTwoThreadsReachTheClientOnceInIdOrder) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::u16string order = InFlow();
    constexpr std::uint32_t kCount = 150;
    std::vector<std::u16string> texts;
    for (std::uint32_t n = 1; n <= kCount; ++n)
        texts.push_back(ExchangeReply(order, n));
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::int16_t connection : {kRoadConnection, std::int16_t{1003}})
        threads.emplace_back([&, connection] {
            while (!go)
                std::this_thread::yield();
            for (std::uint32_t n = 1; n <= kCount; ++n)
                if (Callback(texts[n - 1], 1000 + n, connection) != S_OK)
                    ++failures;
        });
    go = true;
    for (int n = 0; n < 20; ++n)
        ASSERT_EQ(FromClient("35=1|", 3 + n, "112=S" + std::to_string(n) + "|"), S_OK);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(WaitFor(
        [&] { return Reports() >= kCount && hook_->OfType(HEARTBEAT_MESSAGE_TYPE).size() >= 20; }));
    const auto reports = hook_->OfType(kinds::EXECUTION_REPORT);
    ASSERT_EQ(reports.size(), kCount);
    for (std::uint32_t n = 1; n <= kCount; ++n)
        EXPECT_EQ(reports[n - 1].Value(ZarixMsgInfo), std::to_string(1000 + n));
    std::uint32_t expected = 1;
    for (const auto& m : hook_->Messages()) {
        if (m.type >= LOGON_MESSAGE_TYPE) {
            EXPECT_EQ(m.Seq(), expected++) << m.type;
        }
    }
}

// Before the client is synchronised, replies wait: after the Logon the replayed ones come
// first, then the live ones, each group in id order.
TEST_F(ReplyRoad, RepliesBeforeTheLogonWaitReplayedOnesFirst) {
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    ASSERT_EQ(State(), 1);
    const std::u16string order = MemberOrder();
    EXPECT_EQ(Callback(ExchangeReply(order, 1), 10, kRoadConnection), S_OK);
    EXPECT_EQ(Callback(ExchangeReply(order, 2), 11, 1003), S_OK);
    EXPECT_EQ(Callback(ExchangeReply(order, 3), 12, kRoadConnection), S_OK);
    EXPECT_EQ(Callback(ExchangeReply(order, 4), 13, 1003), S_OK);
    EXPECT_EQ(Reports(), 0u);
    Logon();
    ASSERT_TRUE(WaitFor([&] { return Reports() == 4; }));
    std::vector<std::string> ids;
    for (const auto& m : hook_->OfType(kinds::EXECUTION_REPORT))
        ids.push_back(m.Value(ZarixMsgInfo));
    EXPECT_EQ(ids, (std::vector<std::string>{"11", "13", "10", "12"}));
}

} // namespace
} // namespace mvr::trader::test
