// The fake exchange's reports, read back by the real exchange codec loaded by class id:
// each order kind gets the report the member expects, with the references it matches on.
#include "tests/components/codec-exchange/codec_fixture.h"
#include "tests/components/codec-exchange/text_builder.h"
#include "tests/peers/exchange/order_book.h"
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/reply_kinds.h"
#include "tests/peers/exchange/status_texts.h"

#include "interfaces/message_kinds.h"
#include "quillion/store/message_kinds.h"

namespace mvr::xc::testing {
namespace {

using namespace mvr::kinds;
using mvr::peers::OrderReply;
using mvr::peers::ReplyStamp;

const ReplyStamp kStamp{77, "20260315093000123456"};

// An order as the gateway sends it: the stamped characters " 23A" (server '3', broker
// 'A') and member sequence number 000042 written in.
TextBuilder Order(std::string_view code, std::size_t length) {
    TextBuilder text(code, length);
    text.Put(2, " 23A")
        .Put(6, "C")
        .Put(7, "M001")
        .Put(11, "TRD01")
        .Put(16, "000042")
        .Put(22, "XATH");
    return text;
}

std::u16string NewOrder() {
    return Order("MB", 253)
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

std::u16string Cancel() {
    return Order("MC", 138)
        .Put(26, "M")
        .Put(27, "ALPHA")
        .Put(42, "4")
        .Put(43, "EUR")
        .Put(46, "0000000199991231")
        .Put(62, "ORD-0001")
        .Put(78, "ORD-0002")
        .Put(94, "C")
        .Put(95, "000000000000");
}

std::u16string Change() {
    return Order("MD", 244).Put(27, "ALPHA").Put(46, "0000000199991231").Put(147, "ORD-0003");
}

std::string Narrow(const std::u16string& text) {
    return A(text);
}

class OrderReplies : public CodecFixture {
protected:
    // `text` is read by the codec as a message of `type` with each of `expected`'s values.
    template <class Id>
    void ExpectReadAs(const std::string& text, MessageType type,
                      const std::vector<std::pair<Id, std::string>>& expected) {
        Consumed message;
        ASSERT_EQ(Parse(U(text), message), S_OK) << ::testing::PrintToString(Reported());
        MessageType read{};
        message->get_Type(&read);
        EXPECT_EQ(read, type);
        for (const auto& [id, value] : expected)
            EXPECT_EQ(message.Value(static_cast<FieldID>(id)), value) << "field " << id;
    }
};

TEST_F(OrderReplies, EachOrderKindGetsAReportTheCodecReads) {
    struct C {
        std::string name;
        std::u16string order;
        std::string reply_code;
        MessageType type;
        std::vector<std::pair<int, std::string>> expected;
    };
    const C cases[] = {
        {"new order accepted",
         NewOrder(),
         "TB",
         EXECUTION_REPORT,
         {{ExecType, "0"},
          {OrdStatus, "0"},
          {ClOrdID, "ORD-0001"},
          {SecurityID, "ALPHA"},
          {Side, "1"},
          {OrderQty, "1500.000000"},
          {LeavesQty, "1500.000000"},
          {OrderID, "0000007720260315"}}},
        // Cancelled at the member's request with nothing of it filled: all of it was left.
        {"cancel done",
         Cancel(),
         "TC",
         EXECUTION_REPORT,
         {{ExecType, "4"},
          {OrdStatus, "4"},
          {OrigClOrdID, "ORD-0001"},
          {ClOrdID, "ORD-0002"},
          {SecurityID, "ALPHA"},
          {LeavesQty, "1500.000000"},
          {OrigSource, "C"}}},
        {"change rejected",
         Change(),
         "TR",
         EXECUTION_REPORT,
         {{ClOrdID, "ORD-0003"}, {Text, "Unidentified Error"}}},
    };
    mvr::peers::OrderBook book;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = book.Answer(Narrow(c.order), kStamp);
        ASSERT_EQ(reply.substr(0, 2), c.reply_code);
        // The gateway hands a report to the broker named at position 5; the member's
        // sequence number comes back where it went out.
        EXPECT_EQ(reply.substr(2, 4), " 23A");
        EXPECT_EQ(reply.substr(7, 15), "M001TRD01000042");
        // An accepted order and a done cancel are marked as completed, so the gateway frees
        // the request's outstanding place.
        if (c.reply_code != "TR") {
            EXPECT_EQ(mvr4::server::OriginMark(std::string_view(reply)), 'C');
        }
        ASSERT_NO_FATAL_FAILURE(ExpectReadAs(reply, c.type, c.expected));
        EXPECT_TRUE(config_->Reports().empty()) << ::testing::PrintToString(Reported());
    }
}

// Whatever the gateway sends, the answer is a report the codec reads: an order cut short
// is rejected, and a text too short to name its member gets nothing.
TEST_F(OrderReplies, TextsCutAnywhereGiveAWholeReportOrNone) {
    const std::string order = Narrow(NewOrder());
    for (std::size_t length = 0; length <= order.size(); ++length) {
        const std::string reply = OrderReply(std::string_view(order).substr(0, length), kStamp);
        if (length < 26) {
            EXPECT_TRUE(reply.empty()) << length;
            continue;
        }
        ASSERT_EQ(reply.substr(0, 2), length < order.size() ? "TR" : "TB") << length;
        Consumed message;
        EXPECT_EQ(Parse(U(reply), message), S_OK) << length;
    }
    const std::string unknown = OrderReply(std::string(600, 'Z'), kStamp);
    EXPECT_EQ(unknown.size(), 467u);
    EXPECT_EQ(unknown.substr(47, 400), std::string(400, 'Z'));
}

// The start-of-session status the exchange sends is read by the codec with the venue and
// the instrument where a member's order checks look for them.
TEST_F(OrderReplies, VenueStatusTextsAreReadWithTheirVenueAndInstrument) {
    const auto texts = mvr::peers::VenueStatusTexts("ABCD", {"ALPHA", "BETA"}, kStamp.timestamp);
    ASSERT_EQ(texts.size(), 3u);
    const std::pair<FieldID, std::string> expected[][2] = {
        {{SecurityExchange, "ABCD"}, {TradingSessionID, "C"}},
        {{ZarixVenueID, "ABCD"}, {ZarixSecuritySymbol, "ALPHA"}},
        {{ZarixVenueID, "ABCD"}, {ZarixSecuritySymbol, "BETA"}},
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        Consumed message;
        ASSERT_EQ(Parse(U(texts[i]), message), S_OK) << ::testing::PrintToString(Reported());
        for (const auto& [id, value] : expected[i])
            EXPECT_EQ(message.Value(id), value) << "field " << id;
        EXPECT_TRUE(config_->Reports().empty()) << ::testing::PrintToString(Reported());
    }
}

// Every kind of text the exchange sends about an order is read by the codec as the message it
// stands for, with the order's references and quantities where that message carries them.
// Kinds about a trade follow the ones that make it.
TEST_F(OrderReplies, EveryReplyKindIsReadAsTheMessageItStandsFor) {
    struct C {
        std::string kind;
        std::vector<std::string> before;
        MessageType type;
        std::vector<std::pair<int, std::string>> expected; // "<absent>" for none
    };
    const std::string kAbsent = "<absent>";
    const C cases[] = {
        {"TB", {}, EXECUTION_REPORT, {{35, "8"}, {ExecType, "0"}, {ClOrdID, "ORD-0001"}}},
        {"TF-part",
         {"TB"},
         EXECUTION_REPORT,
         {{35, "8"},
          {ExecType, "F"},
          {OrdStatus, "1"},
          {ClOrdID, "ORD-0001"},
          {Side, "1"},
          {LastQty, "750.000000"},
          {LastPx, "12.500000"},
          {LeavesQty, "750.000000"},
          {OrderID, "0000007720260315"},
          {ExecID, "000001FB"}}},
        {"TF-full",
         {"TB", "TF-part"},
         EXECUTION_REPORT,
         {{ExecType, "F"}, {OrdStatus, "2"}, {LastQty, "750.000000"}, {ExecID, "000002FB"}}},
        {"TF-cancel",
         {"TB", "TF-part"},
         EXECUTION_REPORT,
         {{ExecType, "H"},
          {LastQty, "750.000000"},
          {LeavesQty, "1500.000000"},
          {ExecID, "000001XB"},
          {ExecRefID, "000001FB"}}},
        {"TF-update",
         {"TB", "TF-part"},
         EXECUTION_REPORT,
         {{ExecType, kAbsent}, {ExecID, "000001UB"}, {LastQty, "750.000000"}}},
        {"TF-update-done",
         {"TB", "TF-full"},
         EXECUTION_REPORT,
         {{ExecType, kAbsent}, {OrdStatus, "2"}, {LeavesQty, "0.000000"}}},
        {"TF-approved", {"TB", "TF-part"}, EXECUTION_REPORT, {{ExecType, kAbsent}}},
        {"TF-report",
         {"TB"},
         TRADE_CAPTURE_REPORT,
         {{35, "AE"}, {TradeReportID, "ORD-0001"}, {LastQty, "1500.000000"}}},
        {"TF-ack-A", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{35, "AR"}, {ExecType, "5"}}},
        {"TF-ack-C", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{ExecType, "4"}}},
        {"TF-ack-D", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{ExecType, "5"}}},
        {"TF-ack-E", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{ExecType, "C"}}},
        {"TF-ack-L", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{ExecType, "0"}}},
        {"TC-cancel",
         {"TB"},
         EXECUTION_REPORT,
         {{ExecType, "4"}, {OrdStatus, "4"}, {ClOrdID, "ORD-0001"}, {LeavesQty, "1500.000000"}}},
        {"TC-release", {"TB"}, EXECUTION_REPORT, {{ExecType, "5"}}},
        {"TC-restated", {"TB"}, EXECUTION_REPORT, {{ExecType, "D"}}},
        {"TC-suspended", {"TB"}, EXECUTION_REPORT, {{ExecType, "9"}, {OrdStatus, "I"}}},
        {"TD-replace",
         {"TB"},
         EXECUTION_REPORT,
         {{ExecType, "5"}, {ClOrdID, "ORD-0001R"}, {OrigClOrdID, "ORD-0001"}}},
        {"TD-changed",
         {"TB"},
         EXECUTION_REPORT,
         {{ExecType, "D"}, {ClOrdID, "ORD-0001"}, {OrigClOrdID, kAbsent}}},
        {"TR",
         {},
         EXECUTION_REPORT,
         {{ExecType, "8"}, {OrdStatus, "8"}, {ClOrdID, "ORD-0001"}, {Text, "Price below Floor"}}},
        {"TR-MC",
         {"TB"},
         EXECUTION_REPORT_CANCEL_REJECT,
         {{35, "9"}, {ClOrdID, "ORD-0001C"}, {OrigClOrdID, "ORD-0001"}}},
        {"TR-MD", {"TB"}, EXECUTION_REPORT, {{ClOrdID, "ORD-0001R"}, {ExecType, "8"}}},
        {"TR-MJ", {"TB"}, EXECUTION_REPORT, {{35, "8"}, {ClOrdID, "ORD-0001Q"}}},
        {"TR-MI", {"TB"}, TRADE_CAPTURE_REPORT_ACK, {{35, "AR"}, {TradeReportID, "ORD-0001T"}}},
        {"TR-MA", {"TB"}, QUOTE_STATUS_REPORT, {{35, "AI"}, {QuoteStatus, "5"}}},
        {"TR-ME", {"TB"}, QUOTE_STATUS_REPORT, {{35, "AI"}, {QuoteStatus, "5"}}},
        {"TA", {"TB"}, QUOTE_STATUS_REPORT, {{35, "AI"}, {QuoteStatus, "0"}}},
        {"TJ", {"TB"}, QUOTE_REQUEST, {{35, "R"}, {QuoteReqID, "ORD-0001Q"}}},
        {"TJ-reject", {"TB"}, QUOTE_REQUEST_REJECT, {{35, "AG"}, {QuoteRequestRejectReason, "99"}}},
        {"TP", {"TB"}, QUOTE_REQUEST, {{35, "R"}, {QuoteReqID, "ORD-0001Q"}}},
        {"TP-reject", {"TB"}, QUOTE_REQUEST_REJECT, {{35, "AG"}}},
        {"TK", {"TB"}, QUOTE_REQUEST, {{35, "R"}, {QuoteReqID, "ORD-0001Q"}}},
        {"TN", {"TB"}, NEWS, {{35, "B"}, {Text, "Manual suspension"}}},
        {"TM", {"TB"}, NEWS, {{35, "B"}, {Text, "BID price is missing"}}},
        {"TS", {"TB"}, TPZ_CONFIRM, {{35, "DC"}, {ClOrdID, "ORD-0001"}}},
        {"TU", {"TB"}, TPZ_TRADE, {{35, "DT"}, {ClOrdID, "ORD-0001"}}},
        {"CS", {"TB"}, TPZ_BROADCAST, {{35, "DB"}}},
        // Kept as the exchange's own unless a codec is set to export them.
        {"TL", {"TB"}, ZARIX_MESSAGE_TYPE, {{35, "B"}}},
        {"TO", {"TB"}, ZARIX_MESSAGE_TYPE, {{35, "B"}}},
        {"CA", {"TB"}, ZARIX_MESSAGE_TYPE, {{35, "f"}, {ZarixSecuritySymbol, "ALPHA"}}},
        {"CD", {"TB"}, ZARIX_MESSAGE_TYPE, {{35, "f"}, {ZarixSecuritySymbol, "ALPHA"}}},
        {"CC", {"TB"}, ZARIX_MESSAGE_TYPE, {{35, "h"}, {SecurityExchange, "XATH"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(mvr::peers::IsReplyKind(c.kind));
        auto order =
            mvr::peers::TakeRequest(Narrow(NewOrder()), kStamp.order_number, kStamp.timestamp);
        ASSERT_TRUE(order);
        unsigned next_trade = 1;
        for (const auto& kind : c.before)
            mvr::peers::ReplyText(kind, *order, next_trade, kStamp.timestamp);
        const std::string text =
            mvr::peers::ReplyText(c.kind, *order, next_trade, kStamp.timestamp);
        // The broker that sent the order gets it.
        if (c.kind != "CA" && c.kind != "CD" && c.kind != "CC") {
            EXPECT_EQ(text.substr(2, 4), " 23A") << text;
        }
        ASSERT_NO_FATAL_FAILURE(ExpectReadAs(text, c.type, c.expected));
    }
    EXPECT_FALSE(mvr::peers::IsReplyKind("TZ"));
}

// A plan may name a member's cancel or change by its own client order id: the exchange then
// rejects that very request, and has nothing else to say about it.
TEST_F(OrderReplies, APlanForACancelOrAChangeRejectsThatRequest) {
    struct C {
        std::u16string request;
        MessageType type;
        std::vector<std::pair<FieldID, std::string>> expected;
    };
    const C cases[] = {
        {Cancel(),
         EXECUTION_REPORT_CANCEL_REJECT,
         {{ClOrdID, "ORD-0002"}, {OrigClOrdID, "ORD-0001"}, {CxlRejResponseTo, "1"}}},
        {Change(), EXECUTION_REPORT, {{ClOrdID, "ORD-0003"}, {ExecType, "8"}}},
    };
    for (const auto& c : cases) {
        auto request =
            mvr::peers::TakeRequest(Narrow(c.request), kStamp.order_number, kStamp.timestamp);
        ASSERT_TRUE(request);
        EXPECT_EQ(mvr::peers::RequestId(Narrow(c.request)), c.expected.front().second);
        unsigned next_trade = 1;
        EXPECT_EQ(mvr::peers::ReplyText("TF-part", *request, next_trade, kStamp.timestamp), "");
        const std::string text =
            mvr::peers::ReplyText("TR", *request, next_trade, kStamp.timestamp);
        ASSERT_NO_FATAL_FAILURE(ExpectReadAs(text, c.type, c.expected));
    }
}

// The member's cancel of an order the exchange keeps is answered under the cancel's ids with
// what was left of the order, and marked as completing the member's request; the order is
// then done.
TEST_F(OrderReplies, AMembersCancelOfAKeptOrderTellsWhatWasLeft) {
    auto order = mvr::peers::TakeRequest(Narrow(NewOrder()), kStamp.order_number, kStamp.timestamp);
    ASSERT_TRUE(order);
    unsigned next_trade = 1;
    mvr::peers::ReplyText("TF-part", *order, next_trade, kStamp.timestamp);
    const std::string text =
        mvr::peers::MemberCancelText(Narrow(Cancel()), *order, kStamp.timestamp);
    EXPECT_EQ(mvr4::server::OriginMark(std::string_view(text)), 'C');
    Consumed message;
    ASSERT_EQ(Parse(U(text), message), S_OK) << ::testing::PrintToString(Reported());
    const std::pair<FieldID, std::string> expected[] = {{ExecType, "4"},
                                                        {OrdStatus, "4"},
                                                        {ClOrdID, "ORD-0002"},
                                                        {OrigClOrdID, "ORD-0001"},
                                                        {LeavesQty, "750.000000"}};
    for (const auto& [id, value] : expected)
        EXPECT_EQ(message.Value(id), value) << "field " << id;
    EXPECT_EQ(order->Remaining(), 0u);
    EXPECT_EQ(mvr::peers::MemberCancelText(Narrow(Change()), *order, kStamp.timestamp), "");
}

// A cancel the book cannot honour is rejected as the exchange rejects it: an order it does not
// hold (never taken, or forgotten once more than its bound came after it) has an incorrect
// order number, a cancelled one is already cancelled. The same cancel taken again gets the
// answer it got.
TEST_F(OrderReplies, ACancelOfAnOrderTheBookDoesNotHoldIsRejected) {
    // A client order id written over the test's at `at`.
    const auto with_id = [](std::string text, std::size_t at, std::string_view id) {
        std::string padded(id);
        padded.resize(16, ' ');
        return text.replace(at, padded.size(), padded);
    };
    const auto cancel_of = [&](std::string_view order_id, std::string_view cancel_id) {
        return with_id(with_id(Narrow(Cancel()), 62, order_id), 78, cancel_id);
    };
    const auto order_named = [&](std::string_view id) {
        return with_id(Narrow(NewOrder()), 154, id);
    };
    mvr::peers::OrderBook book(2);
    for (const char* id : {"ORD-A", "ORD-B", "ORD-C"})
        ASSERT_EQ(book.Answer(order_named(id), kStamp).substr(0, 2), "TB");
    EXPECT_EQ(book.Size(), 2u);
    const std::string done = book.Answer(cancel_of("ORD-B", "CXL-B"), kStamp);
    ASSERT_EQ(done.substr(0, 2), "TC");
    EXPECT_EQ(book.Answer(cancel_of("ORD-B", "CXL-B"), kStamp), done);

    struct C {
        std::string name;
        std::string cancel;
        std::string reason;     // RejectReasonCode's text
        std::string cxl_reason; // CxlRejReason
    };
    const C cases[] = {
        {"never taken", cancel_of("ORD-Z", "CXL-Z"), "Incorrect Order Number", "1"},
        {"forgotten", cancel_of("ORD-A", "CXL-A"), "Incorrect Order Number", "1"},
        {"cancelled", cancel_of("ORD-B", "CXL-B2"), "Order already canceled", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = book.Answer(c.cancel, kStamp);
        ASSERT_EQ(reply.substr(0, 2), "TR");
        Consumed message;
        ASSERT_EQ(Parse(U(reply), message), S_OK) << ::testing::PrintToString(Reported());
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, EXECUTION_REPORT_CANCEL_REJECT);
        EXPECT_EQ(message.Value(Text), c.reason);
        EXPECT_EQ(message.Value(CxlRejReason), c.cxl_reason);
    }
}

} // namespace
} // namespace mvr::xc::testing
