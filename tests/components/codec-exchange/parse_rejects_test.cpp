// Rejects: the reason table, the reason fields of a reject, the original message read by
// its kind, and orders formatted by this codec coming back inside a reject.
#include "codec_fixture.h"
#include "components/codec-exchange/reject_reasons.h"
#include "components/codec-exchange/text_view.h"
#include "interfaces/message_kinds.h"
#include "text_builder.h"

namespace mvr::xc::testing {
namespace {

using namespace mvr::kinds;

// HasRejectReasonText is checked against the ranges in has_text for every code from -2 to 165, so
// negative codes, zero, each gap and the codes past the last text are all covered.
TEST(RejectReasonTable, TextsGapsAndCancelReasons) {
    // The ranges give 97 codes in 1–97, 11 in 108–118, one at 122 and 35 in 124–158, which is the
    // 144 the count below expects.
    const auto has_text = [](std::int64_t code) {
        return (code >= 1 && code <= 97) || (code >= 108 && code <= 118) || code == 122 ||
               (code >= 124 && code <= 158);
    };
    int texts = 0;
    for (std::int64_t code = -2; code <= 165; ++code) {
        EXPECT_EQ(HasRejectReasonText(code), has_text(code)) << code;
        texts += HasRejectReasonText(code) ? 1 : 0;
    }
    // Counting the codes with text separately catches a table whose size changes even if every
    // range edge still agrees.
    EXPECT_EQ(texts, 144);
    // Codes without text, such as 100 in a gap and 159 past the end, are expected to read back as
    // "Unidentified Error"; texts are compared exactly, including the trailing tab kept in the
    // text for 124.
    const std::pair<std::int64_t, std::u16string_view> spots[] = {
        {1, u"Incorrect Message Type"},
        {97, u"Group of Inevstors flag is not Pending"},
        {100, u"Unidentified Error"},
        {124, u"Incorrect Venue ID\t"},
        {158, u"Incorrect value for Duplicative Trade Report flag"},
        {159, u"Unidentified Error"},
    };
    for (const auto& [code, text] : spots)
        EXPECT_EQ(A(RejectReasonTextOf(code)), A(text)) << code;
}

// A reject of `original` for `reason`, of the request whose id the exchange echoes.
std::u16string Reject(std::string_view reason, std::string_view cl_ord_id,
                      std::u16string_view original) {
    // The reject is a 467-long TR record: the reason is put at 26, the echoed client id at 29 and
    // the original message at 47, where ChooseParse reads the original's two-letter kind to pick
    // the parsed type; the timestamp sits at 447.
    return TextBuilder("TR", 467)
        .Put(7, "M001")
        .Put(11, "TRD01")
        .Put(16, "000042")
        .Put(22, "XATH")
        .Put(26, reason)
        .Put(29, cl_ord_id)
        .Put(47, original)
        .Put(447, "20260315093000123456");
}

// Uses the fixture's default configuration, so a rejected change (MD) parses as an execution
// report and not as a cancel reject.
class Rejects : public CodecFixture {};

// Each reason code is parsed in a reject of the same minimal new-order original, so only the
// reason fields differ from case to case.
TEST_F(Rejects, ReasonCodeGivesTextAndCancelReason) {
    struct C {
        std::string_view code;
        std::string text, cxl_rej_reason, reason_code;
    };
    // Only 035 and 037 map to cancel reasons 1 and 0, and every other code gives 99; an all-blank
    // code gives no RejectReasonCode at all, while "A1 " has no text but still comes back as a
    // code, with its trailing blank trimmed.
    const C cases[] = {
        {"035", "Incorrect Order Number", "1", "035"},
        {"037", "Order already canceled", "0", "037"},
        {"036", "Order already matched", "99", "036"},
        {"100", "Unidentified Error", "99", "100"},
        {"124", "Incorrect Venue ID\t", "99", "124"},
        {"   ", "Unidentified Error", "99", "<absent>"},
        {"A1 ", "Unidentified Error", "99", "A1"},
    };
    // A 253-long MB original with one mark at 28 is enough for the reject to parse as an execution
    // report.
    const std::u16string original = TextBuilder("MB", 253).Put(28, "B");
    for (const auto& c : cases) {
        Consumed message;
        // The code is streamed on failure so that the failing case can be told apart inside the
        // loop.
        ASSERT_EQ(Parse(Reject(c.code, "ORD-1", original), message), S_OK) << c.code;
        EXPECT_EQ(message.Value(Text), c.text) << c.code;
        EXPECT_EQ(message.Value(ZarixCxlRejReason), c.cxl_rej_reason) << c.code;
        EXPECT_EQ(message.Value(RejectReasonCode), c.reason_code) << c.code;
    }
}

// The same reason 037 is used with every kind of original, so the parsed type, the fields set and
// the fields left out all come from the original's kind and contents.
TEST_F(Rejects, OriginalOfEachKindSetsItsFields) {
    struct C {
        std::string name;
        std::u16string original;
        MessageType type;
        std::vector<std::pair<int, std::string>> expected;
    };
    // Where a field must not be set, the expected value is "<absent>": the cancel reject drops
    // RejectReasonCode and NoPartyIDs, and the new-order report keeps 037; quantities read as
    // decimals with six places, so "000000001500" becomes "1500.000000".
    const C cases[] = {
        {"cancel, too late",
         TextBuilder("MC", 138).Put(46, "0000000199991231").Put(62, "ORD-0"),
         EXECUTION_REPORT_CANCEL_REJECT,
         {{CxlRejReason, "0"},
          {OrdStatus, "8"},
          {OrderID, "0000000199991231"},
          {OrigClOrdID, "ORD-0"},
          {CxlRejResponseTo, "1"},
          {RejectReasonCode, "<absent>"},
          {ClOrdID, "ORD-1"},
          {NoPartyIDs, "<absent>"}}},
        {"new order",
         TextBuilder("MB", 253)
             .Put(28, "S")
             .Put(43, "ALPHA")
             .Put(58, "4")
             .Put(71, "000000001500")
             .Put(119, "CNL"),
         EXECUTION_REPORT,
         {{OrderID, "NONE"},
          {OrdStatus, "8"},
          {ExecType, "8"},
          {CumQty, "0"},
          {LeavesQty, "1500.000000"},
          {OrderQty, "1500.000000"},
          {Side, "2"},
          {TimeInForce, "1"},
          {SecurityExchange, "XATH"},
          {ClOrdID, "ORD-1"},
          {RejectReasonCode, "037"}}},
        {"change as an execution report",
         TextBuilder("MD", 244)
             .Put(46, "0000000199991231")
             .Put(107, "ACC1")
             .Put(121, "LE")
             .Put(131, "ORD-0"),
         EXECUTION_REPORT,
         {{TimeInForce, "6"},
          {ExecType, "8"},
          {Account, "<absent>"},
          {CxlRejResponseTo, "<absent>"},
          {OrigClOrdID, "ORD-0"}}},
        {"quote with no buy price",
         TextBuilder("MA", 197)
             .Put(39, "ALPHA")
             .Put(54, "8")
             .Put(79, "000130000")
             .Put(88, "000000000200")
             .Put(100, "Q0000001")
             .Put(108, "QM-1"),
         QUOTE_STATUS_REPORT,
         {{QuoteStatus, "5"},
          {BidPx, "<absent>"},
          {BidSize, "<absent>"},
          {OfferSize, "200.000000"},
          {QuoteID, "Q0000001"},
          // The member's own id as it wrote it, so that the client finds its quote.
          {QuoteMsgID, "QM-1"},
          {SecurityID, "ALPHA"}}},
        {"quote cancel",
         TextBuilder("ME", 94).Put(26, "ALPHA").Put(41, "8").Put(45, "Q1").Put(53, "QM-2"),
         QUOTE_STATUS_REPORT,
         {{QuoteStatus, "5"}, {QuoteID, "Q1"}, {QuoteMsgID, "QM-2"}, {SecurityID, "ALPHA"}}},
        {"trade report",
         TextBuilder("MI", 258).Put(231, "C"),
         TRADE_CAPTURE_REPORT_ACK,
         {{TradeReportID, "ORD-1"}, {TradeReportType, "6"}, {TradeReportRejectReason, "037"}}},
        // A rejected quote request is a rejected order's report: it carries everything an
        // execution report must (nothing open, nothing filled, its side).
        {"quote request",
         TextBuilder("MJ", 74)
             .Put(26, "S")
             .Put(27, "ALPHA")
             .Put(42, "8")
             .Put(46, "000000000100")
             .Put(58, "QR-1"),
         EXECUTION_REPORT,
         {{ClOrdID, "ORD-1"},
          {OrdStatus, "8"},
          {ExecType, "8"},
          {OrderID, "NONE"},
          {Side, "2"},
          {LeavesQty, "100.000000"},
          {OrderQty, "100.000000"},
          {CumQty, "0"},
          {AvgPx, "0"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "8"}}},
        // A depository entry has no side or order: its reject is a business reject of the
        // client's entry.
        {"depository entry",
         TextBuilder("MS", 53),
         BUSINESS_MESSAGE_REJECT,
         {{RefMsgType, "DE"},
          {BusinessRejectRefID, "ORD-1"},
          {BusinessRejectReason, "0"},
          {Text, "Order already canceled"},
          {ClOrdID, "<absent>"},
          {OrdStatus, "<absent>"},
          {ExecType, "<absent>"}}},
    };
    // SCOPED_TRACE labels every failure with the case name, because one assertion covers several
    // kinds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Consumed message;
        // On failure the reports gathered by the fixture are printed, since a failed parse leaves
        // no message to look at.
        ASSERT_EQ(Parse(Reject("037", "ORD-1", c.original), message), S_OK)
            << ::testing::PrintToString(Reported());
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, c.type);
        for (const auto& [id, value] : c.expected)
            EXPECT_EQ(message.Value(static_cast<FieldID>(id)), value) << "field " << id;
        // Every kind, whatever type it parses to, also echoes its original as MVRMsg, compared
        // after Trimmed.
        EXPECT_EQ(message.Value(MVRMsg), A(Trimmed(c.original)));
    }
}

// An original whose kind is not read fails the whole reject with DISP_E_PARAMNOTFOUND and leaves
// no message, even though the outer TR record is a known code.
TEST_F(Rejects, OriginalOfUnknownKindFailsTheParse) {
    for (const std::u16string_view original : {u"MX", u"XB", u""}) {
        Consumed message;
        EXPECT_EQ(Parse(Reject("001", "ORD-1", original), message), DISP_E_PARAMNOTFOUND)
            << A(original);
        EXPECT_EQ(message.Get(), nullptr);
    }
}

// Cut anywhere, in its own fields or in the original it echoes, a reject parses or fails
// cleanly.
TEST_F(Rejects, EveryCutOfARejectIsSafe) {
    // Seven kinds are tried, so that each branch reading the original runs on truncated input.
    for (const std::string_view kind : {"MB", "MC", "MD", "MA", "ME", "MI", "MJ"}) {
        // The same marks at 28, 43 and 71 are put into every kind's 258-long original, whatever
        // that kind's layout, so some of them fall outside the fields that layout has.
        const std::u16string text = Reject(
            "035", "ORD-1",
            TextBuilder(kind, 258).Put(28, "B").Put(43, "ALPHA").Put(71, "000000000010").Text());
        // Lengths run from 0 to the full text inclusive, so both the empty text and the complete
        // reject are parsed.
        for (std::size_t length = 0; length <= text.size(); ++length) {
            Consumed message;
            const HRESULT hr = Parse(std::u16string_view(text).substr(0, length), message);
            // The rule checked at every length is that a parse succeeds exactly when it hands back
            // a message; it does not matter which way a given cut goes.
            EXPECT_EQ(SUCCEEDED(hr), message.Get() != nullptr) << kind << " at " << length;
        }
    }
}

// Setting Use94RejctOnMD to 1 in the codec's own section makes a TR reject of an MD original parse
// as a cancel reject ("9"), as the ChooseParse cases show with use94 set.
class RejectsOfChangesAsCancelRejects : public CodecFixture {
    void Configure(ConfigDouble& config) override {
        config.SetNumber(std::u16string(kOwnSection), u"Use94RejctOnMD", 1);
    }
};

// Compared with the MD case under the default setting, here Account and CxlRejResponseTo "2" are
// set, while TimeInForce and RejectReasonCode are left out.
TEST_F(RejectsOfChangesAsCancelRejects, ChangeCarriesAccountAndResponseTo) {
    Consumed message;
    const std::u16string original = TextBuilder("MD", 244)
                                        .Put(46, "0000000199991231")
                                        .Put(107, "ACC1")
                                        .Put(121, "LE")
                                        .Put(131, "ORD-0");
    ASSERT_EQ(Parse(Reject("035", "ORD-1", original), message), S_OK);
    EXPECT_EQ(message.Value(msgType), "9");
    EXPECT_EQ(message.Value(Account), "ACC1");
    EXPECT_EQ(message.Value(CxlRejResponseTo), "2");
    EXPECT_EQ(message.Value(TimeInForce), "<absent>");
    EXPECT_EQ(message.Value(RejectReasonCode), "<absent>");
    EXPECT_EQ(message.Value(OrigClOrdID), "ORD-0");
}

// Requests formatted by this codec come back inside a reject with what identifies them.
// Quantities come back as the exchange's volume reads; a short sale as a sell (a reject
// carries no short-sell flag).
TEST_F(Rejects, FormattedRequestsComeBackInsideAReject) {
    struct C {
        std::string name;
        Fields request;
        std::vector<std::pair<int, std::string>> expected;
    };
    // Two parties with roles 1 and 36 are appended to every request except the trade report, which
    // is built without parties.
    const Fields parties{{NoPartyIDs, "2"}, {PartyID, "M001"},  {PartyIDSource, "D"},
                         {PartyRole, "1"},  {PartyID, "TRD01"}, {PartyIDSource, "D"},
                         {PartyRole, "36"}};
    // with_parties takes its fields by value and appends to that copy, so each case's list is
    // extended without sharing storage.
    const auto with_parties = [&](Fields fields) {
        fields.insert(fields.end(), parties.begin(), parties.end());
        return fields;
    };
    // Side "5" and side "R" are expected back as "2" and "1"; quantities "1500" and "20" and
    // prices "12.5" and "13" come back with six decimals.
    const C cases[] = {
        {"new order, short sale",
         with_parties({{msgType, "D"},
                       {ClOrdID, "ORD-1"},
                       {Side, "5"},
                       {SecurityID, "ALPHA"},
                       {SecurityIDSource, "4"},
                       {Price, "12.5"},
                       {OrderQty, "1500"},
                       {OrdType, "7"},
                       {TimeInForce, "1"}}),
         {{OrderQty, "1500.000000"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "4"},
          {Side, "2"},
          {TimeInForce, "1"},
          {ClOrdID, "ORD-1"}}},
        {"new order, buy short",
         with_parties({{msgType, "D"},
                       {ClOrdID, "ORD-1"},
                       {Side, "R"},
                       {SecurityID, "ALPHA"},
                       {OrderQty, "20"},
                       {OrdType, "1"},
                       {TimeInForce, "6"},
                       {ExpireDate, "20261231"}}),
         {{OrderQty, "20.000000"}, {Side, "1"}, {TimeInForce, "6"}}},
        {"cancel",
         with_parties({{msgType, "F"},
                       {ClOrdID, "ORD-1"},
                       {OrigClOrdID, "ORD-0"},
                       {OrderID, "0000000199991231"},
                       {SecurityID, "ALPHA"},
                       {MBListId, "L1"}}),
         {{OrderID, "0000000199991231"},
          {OrigClOrdID, "ORD-0"},
          {MBListId, "L1"},
          {ClOrdID, "ORD-1"}}},
        {"change",
         with_parties({{msgType, "G"},
                       {ClOrdID, "ORD-1"},
                       {OrigClOrdID, "ORD-0"},
                       {OrderID, "0000000199991231"},
                       {SecurityID, "ALPHA"},
                       {Side, "1"},
                       {OrderQty, "10"},
                       {OrdType, "7"},
                       {TimeInForce, "1"}}),
         {{OrderID, "0000000199991231"},
          {OrigClOrdID, "ORD-0"},
          {TimeInForce, "1"},
          {ClOrdID, "ORD-1"}}},
        {"quote",
         with_parties({{msgType, "S"},
                       {QuoteID, "Q0000001"},
                       {QuoteMsgID, "QM-1"},
                       {SecurityID, "ALPHA"},
                       {SecurityIDSource, "8"},
                       {BidPx, "12.5"},
                       {BidSize, "100"},
                       {OfferPx, "13"},
                       {OfferSize, "200"}}),
         {{QuoteID, "Q0000001"},
          {SecurityID, "ALPHA"},
          {BidSize, "100.000000"},
          {OfferSize, "200.000000"},
          {BidPx, "12.500000"},
          {OfferPx, "13.000000"}}},
        {"quote cancel",
         with_parties({{msgType, "Z"},
                       {QuoteID, "Q0000001"},
                       {QuoteMsgID, "QM-1"},
                       {SecurityID, "ALPHA"},
                       {NoQuoteEntries, "1"}}),
         {{QuoteID, "Q0000001"}, {SecurityID, "ALPHA"}, {QuoteStatus, "5"}}},
        {"trade report",
         {{msgType, "AE"},
          {TradeReportTransType, "2"},
          {TradeReportType, "0"},
          {NoSides, "2"},
          {Side, "1"},
          {OrderCapacity, "R"},
          {Side, "2"},
          {OrderCapacity, "P"}},
         {{TradeReportID, "ORD-1"}, {TradeReportRejectReason, "001"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each request is built, formatted by this codec and then wrapped as the original of a
        // reject, so the check covers a whole formatting and parsing round trip.
        Consumed request = Build(c.request);
        const auto [hr, text] = Format(request.Get());
        ASSERT_EQ(hr, S_OK) << ::testing::PrintToString(Reported());
        // The original starts at 47, and 47 + 400 = 447 is where the timestamp is put, so a longer
        // text would run into it.
        ASSERT_LE(text.size(), 400u);
        Consumed message;
        ASSERT_EQ(Parse(Reject("001", "ORD-1", U(text)), message), S_OK)
            << ::testing::PrintToString(Reported());
        for (const auto& [id, value] : c.expected) {
            std::string got = message.Value(static_cast<FieldID>(id));
            // Identifiers read untrimmed keep the blanks of their field.
            got.erase(got.find_last_not_of(' ') + 1);
            EXPECT_EQ(got, value) << "field " << id;
        }
    }
}

// A TJ confirmation is formatted from fields and parsed back: with no reason it stays a quote
// request, and with a numeric reason it becomes a quote request reject with reason 99.
TEST_F(Rejects, QuoteRequestConfirmationFormattedThenParsed) {
    struct C {
        std::string name;
        Fields fields;
        MessageType type;
        std::string reason, code;
    };
    // "7" comes back as "007", padded to three digits, while "x1" is not taken as a code, so that
    // case reads back as a plain confirmation.
    const C cases[] = {
        {"confirmed", {}, QUOTE_REQUEST, "<absent>", "<absent>"},
        {"rejected for 012", {{RejectReasonCode, "012"}}, QUOTE_REQUEST_REJECT, "99", "012"},
        {"rejected for 7", {{RejectReasonCode, "7"}}, QUOTE_REQUEST_REJECT, "99", "007"},
        {"a reason that is no code",
         {{RejectReasonCode, "x1"}},
         QUOTE_REQUEST,
         "<absent>",
         "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields every case shares come first, and the case's own reason field is appended
        // after them.
        Fields fields{{ZarixMsgType, "TJ"},    {ZarixSide, "1"},        {ZarixSecurityID, "ALPHA"},
                      {ZarixOrderQty, "100"},  {QuoteReqID, "QR1"},     {SecurityExchange, "XATH"},
                      {ZarixMemberId, "M001"}, {ZarixTraderID, "TRD01"}};
        fields.insert(fields.end(), c.fields.begin(), c.fields.end());
        Consumed request = Build(fields);
        const auto [hr, text] = Format(request.Get());
        ASSERT_EQ(hr, S_OK);
        Consumed message;
        ASSERT_EQ(Parse(U(text), message), S_OK) << ::testing::PrintToString(Reported());
        MessageType type{};
        message->get_Type(&type);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(message.Value(QuoteRequestRejectReason), c.reason);
        EXPECT_EQ(message.Value(RejectReasonCode), c.code);
        // What must come back equal.
        EXPECT_EQ(message.Value(QuoteReqID), "QR1");
        EXPECT_EQ(message.Value(SecurityExchange), "XATH");
        EXPECT_EQ(message.Value(ZarixSecurityID), "ALPHA");
        // The order quantity "100" is read back as a decimal with six places, as in the rejects
        // above.
        EXPECT_EQ(message.Value(ZarixOrderQty), "100.000000");
        EXPECT_EQ(message.Value(Side), "1");
    }
}

} // namespace
} // namespace mvr::xc::testing
