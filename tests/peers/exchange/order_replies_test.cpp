// The fake exchange's reports, read back by the real exchange codec loaded by class id:
// each order kind gets the report the member expects, with the references it matches on.
#include "tests/components/codec-exchange/codec_fixture.h"
#include "tests/components/codec-exchange/text_builder.h"
#include "tests/peers/exchange/order_replies.h"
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

class OrderReplies : public CodecFixture {};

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
        {"cancel done",
         Cancel(),
         "TC",
         EXECUTION_REPORT,
         {{ExecType, "4"},
          {OrdStatus, "4"},
          {OrigClOrdID, "ORD-0001"},
          {ClOrdID, "ORD-0002"},
          {SecurityID, "ALPHA"}}},
        {"change rejected",
         Change(),
         "TR",
         EXECUTION_REPORT,
         {{ClOrdID, "ORD-0003"}, {Text, "Unidentified Error"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = OrderReply(Narrow(c.order), kStamp);
        ASSERT_EQ(reply.substr(0, 2), c.reply_code);
        // The gateway hands a report to the broker named at position 5; the member's
        // sequence number comes back where it went out.
        EXPECT_EQ(reply.substr(2, 4), " 23A");
        EXPECT_EQ(reply.substr(7, 15), "M001TRD01000042");
        // An accepted order is marked as completed, so the gateway frees its outstanding place.
        if (c.reply_code == "TB") {
            EXPECT_EQ(mvr4::server::OriginMark(std::string_view(reply)), 'C');
        }
        Consumed message;
        ASSERT_EQ(Parse(U(reply), message), S_OK) << ::testing::PrintToString(Reported());
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, c.type);
        for (const auto& [id, value] : c.expected)
            EXPECT_EQ(message.Value(static_cast<FieldID>(id)), value) << "field " << id;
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

} // namespace
} // namespace mvr::xc::testing
