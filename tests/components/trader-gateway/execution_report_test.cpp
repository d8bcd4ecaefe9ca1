// Execution reports completed from the order cache; orders and reports parsed by the real
// FIX codec.
#include "components/trader-gateway/execution_report.h"
#include "components/trader-gateway/records.h"
#include "interfaces/message_kinds.h"
#include "tests/components/trader-gateway/trader_fixture.h"

#include <optional>
#include <utility>
#include <vector>

namespace mvr::trader::test {
namespace execution_report_cases {

// Results expected when a field MVRCorrectOrder needs is missing, as in NoClOrdID and
// UnknownOrderWithoutSecurity, and when an unknown order has no venue, as in
// UnknownOrderWithoutVenue.
constexpr HRESULT kFieldMissing = MakeHresult(0x80028017);
constexpr HRESULT kBadData = MakeHresult(0x8001000F);

// The order every test starts from: 100 (38) to buy (54=1) of ALPHA at ABCD, with time in force 3,
// which CancelRejectGetsTheOrdersTimeInForce expects copied into 59.
constexpr std::string_view kOrderN1 = "11=N1|453=1|448=P1|1=ACC|48=ALPHA|22=8|207=ABCD|40=1|"
                                      "38=100|54=1|59=3|60=20260101-00:00:00|";

// Bits of a row's flags, turned into ReportContext switches by ContextOf; a row whose flags are 0
// is handled as a replay, not live.
enum Flags : unsigned { kLive = 1, kZeroLeaves = 2, kTifOnRejects = 4, kForeign = 8 };

// A field of the corrected report; an empty value means the field must be absent.
using ReportField = std::pair<std::uint32_t, std::string>;

// One report of the table: its message type and the fields after the header, the flags, the result
// and report text expected, the fields the corrected report must hold, and the cache entry to
// check afterwards.
struct ReportRow {
    const char* name;
    MessageType type;
    std::string fields;
    unsigned flags;
    HRESULT result;
    std::string report; // start of the text to report, empty for none
    std::vector<ReportField> expected;
    std::string entry_id; // entry to check, empty for none
    // Leaves the cache entry must hold afterwards, which can differ from the 151 the corrected
    // report carries.
    std::int32_t leaves;
    // The entry's ord_status afterwards; an empty value expects an empty status.
    std::string status;
};

// Each row starts from N1 with 100 left, and CumQty is 100 less the leaves: 151=30 gives 14=70,
// and 151=60 gives 14=40. In ZeroLeavesOnCancel the report shows 151=0 while the cache keeps the
// 50 left, so 14=50. TradeCancelOfTheOnlyTrade, back to 100 left, gives 14=0 and 39=0.
const ReportRow kReports[] = {
    {"CancelAnswerNewButPartlyFilled",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TC|39=0|151=30|150=0|",
     kLive,
     S_FALSE,
     "",
     {{39, "1"}, {14, "70"}, {38, "100"}, {54, "1"}},
     "N1",
     30,
     "1"},
    {"CancelAnswerNothingLeft",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TC|39=0|151=0|150=1|",
     kLive,
     S_FALSE,
     "",
     {{39, "2"}, {150, "2"}, {14, "100"}},
     "N1",
     0,
     "2"},
    // Nothing filled before the first report: the order is new, not filled.
    {"FirstReportWithoutQuantities",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TA|150=0|",
     kLive,
     S_FALSE,
     "",
     {{151, "100"}, {14, "0"}, {39, "0"}, {38, "100"}, {150, "0"}},
     "N1",
     100,
     "0"},
    // Kept as the report tells it, and remembered as the order's state.
    {"OtherCodeKeepsItsStatus",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TA|39=0|151=0|150=F|59=0|",
     kLive,
     S_OK,
     "",
     {{39, "0"}, {150, "F"}, {14, "100"}},
     "N1",
     0,
     "0"},
    {"DeleteFromTheExchangeIsARestatement",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TD|39=4|151=100|",
     kLive,
     S_FALSE,
     "",
     {{150, "D"}, {378, "4"}},
     "N1",
     100,
     "4"},
    {"DeleteAskedByTheClient",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TD|5501=C1|39=4|151=100|",
     kLive,
     S_FALSE,
     "",
     {{150, ""}, {378, ""}},
     "N1",
     100,
     "4"},
    // The only trade taken back: nothing is filled, the order is new again.
    {"TradeCancelOfTheOnlyTrade",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TF|150=H|39=1|151=100|32=50|",
     kLive,
     S_FALSE,
     "",
     {{39, "0"}, {14, "0"}, {151, "100"}},
     "N1",
     100,
     "0"},
    {"TradeCancelWithATradeLeft",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TF|150=H|39=1|151=60|32=20|",
     kLive,
     S_FALSE,
     "",
     {{39, "1"}, {14, "40"}},
     "N1",
     60,
     "1"},
    // Any other trade message on an open order keeps the exchange's status.
    {"TradeUpdateOfNothingFilled",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TF|39=1|151=100|32=50|",
     kLive,
     S_FALSE,
     "",
     {{39, "1"}, {150, ""}},
     "N1",
     100,
     "1"},
    {"TradeCancelInReplay",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TF|150=H|39=1|151=100|",
     0,
     S_FALSE,
     "",
     {{39, "1"}},
     "N1",
     100,
     "0"},
    // A refused cancel tells the state the order stays in, and leaves it so.
    {"CancelRejectTellsTheOrdersState",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=N1|10001=TR|39=8|434=1|102=0|",
     kLive,
     S_FALSE,
     "",
     {{39, "0"}, {434, "1"}},
     "N1",
     100,
     ""},
    {"CancelRejectOfARequestNeverSent",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=ZZ|41=N1|10001=TR|39=8|434=1|",
     kLive,
     S_FALSE,
     "",
     {{39, "0"}, {11, "ZZ"}},
     "N1",
     100,
     ""},
    {"CancelRejectInReplay",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=N1|10001=TR|39=8|434=1|",
     0,
     S_FALSE,
     "",
     {{39, "8"}},
     "N1",
     100,
     ""},
    {"ZeroLeavesOnCancel",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TC|39=4|151=50|",
     kLive | kZeroLeaves,
     S_FALSE,
     "",
     {{151, "0"}, {14, "50"}, {39, "4"}},
     "N1",
     50,
     "4"},
    {"ReplayLearnsButSetsNothing",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TA|151=40|",
     0,
     S_FALSE,
     "",
     {{39, ""}, {14, ""}, {6, ""}},
     "N1",
     40,
     "1"},
    {"CancelRejectGetsTheOrdersTimeInForce",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=N1|10001=TF|39=0|",
     kLive | kTifOnRejects,
     S_FALSE,
     "",
     {{59, "3"}, {151, ""}},
     "N1",
     100,
     ""},
    {"CancelRejectWithoutTheSetting",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=N1|10001=TF|39=0|",
     kLive,
     S_FALSE,
     "",
     {{59, ""}},
     "N1",
     100,
     ""},
    // Not corrected from the cache (N1 has 100 left); what the client's engine needs
    // nothing tells.
    {"AnotherMembersReport",
     kinds::EXECUTION_REPORT,
     "11=N1|10001=TA|",
     kLive | kForeign,
     S_OK,
     "",
     {{151, "0"}, {39, "8"}, {14, "0"}},
     "N1",
     100,
     ""},
    // Reported as FIX reports an unknown order.
    {"UnknownOrderIgnored",
     kinds::EXECUTION_REPORT,
     "11=ZZ|10001=TA|",
     kLive,
     S_OK,
     "Cannot find the order for this execution report message <ZZ>. Ignoring",
     {{37, "NONE"}, {39, "8"}, {54, "7"}, {151, "0"}, {14, "0"}, {6, "0"}, {38, ""}},
     "",
     0,
     ""},
    {"UnknownOrderInReplay",
     kinds::EXECUTION_REPORT,
     "11=ZZ|10001=TA|",
     0,
     S_OK,
     "Cannot find the order for this execution report message <ZZ>. Ignoring",
     {{39, ""}, {54, ""}, {151, ""}, {14, ""}},
     "",
     0,
     ""},
    {"UnknownOrderWithItsQuantities",
     kinds::EXECUTION_REPORT,
     "11=ZZ|10001=TF|38=100|151=30|39=1|54=2|",
     kLive,
     S_OK,
     "Cannot find the order for this execution report message <ZZ>. Ignoring",
     {{14, "70"}, {39, "1"}, {54, "2"}},
     "",
     0,
     ""},
    // A change the trader never sent, rejected: the order stays as the cache has it, and the
    // request's id is not entered.
    {"RejectOfARequestNeverSent",
     kinds::EXECUTION_REPORT,
     "11=ZZ|41=N1|10001=TR|150=8|",
     kLive,
     S_FALSE,
     "",
     {{11, "ZZ"}, {39, "0"}, {54, "1"}, {14, "0"}, {151, "100"}, {38, "100"}, {150, "8"}},
     "N1",
     100,
     "0"},
    {"RejectOfARequestNeverSentOfAnUnknownOrder",
     kinds::EXECUTION_REPORT,
     "11=ZZ|41=QQ|10001=TR|150=8|",
     kLive,
     S_OK,
     "Cannot find the order for this execution report message <ZZ>. Ignoring",
     {{39, "8"}, {54, "7"}, {14, "0"}, {151, "0"}},
     "",
     0,
     ""},
    {"CancelRejectOfAnUnknownOrder",
     kinds::EXECUTION_REPORT_CANCEL_REJECT,
     "11=ZZ|41=QQ|10001=TR|434=2|",
     kLive,
     S_OK,
     "Cannot find the order for this execution report message <ZZ>. Ignoring",
     {{39, "8"}, {37, "NONE"}, {151, ""}},
     "",
     0,
     ""},
    // Entered from a cancel, which names neither quantity nor side: nothing is made up
    // from the cache's zero, nor a negative quantity filled.
    {"LostOrderWithoutQuantityOrSide",
     kinds::EXECUTION_REPORT,
     "11=L4|10001=TC|10015=VEN|10016=SEC|151=40|39=4|",
     kLive,
     S_FALSE,
     "Cannot find the order for this execution report message <L4>. Inserting",
     {{14, "0"}, {38, ""}, {54, "7"}, {151, "40"}},
     "L4",
     40,
     "4"},
    // Entered like a new order: its whole quantity is left.
    {"UnknownOrderEntered",
     kinds::EXECUTION_REPORT,
     "11=L1|10001=TB|10015=VEN|10016=SEC|54=2|38=70|",
     kLive,
     S_FALSE,
     "Cannot find the order for this execution report message <L1>. Inserting",
     {{151, "70"}, {39, "0"}, {14, "0"}},
     "L1",
     70,
     "0"},
    {"UnknownOrderWithoutVenue",
     kinds::EXECUTION_REPORT,
     "11=L1|10001=TB|10016=SEC|",
     kLive,
     kBadData,
     "ISMessage::GetValueByID(ZarixVenueID) error.",
     {{151, "0"}, {39, "8"}},
     "",
     0,
     ""},
    {"UnknownOrderWithoutSecurity",
     kinds::EXECUTION_REPORT,
     "11=L1|10001=TC|10015=VEN|",
     kLive,
     kFieldMissing,
     "ISMessage::GetValueByID(SecurityID) error.",
     {},
     "",
     0,
     ""},
    {"UnknownReplaceOfAnUnknownChain",
     kinds::EXECUTION_REPORT,
     "11=L2|41=QQ|10001=TD|10015=VEN|10016=SEC|",
     kLive,
     kFieldMissing,
     "ERROR! Could not insert order <L2>",
     {{39, "8"}, {54, "7"}, {14, "0"}},
     "",
     0,
     ""},
    {"NoClOrdID",
     kinds::EXECUTION_REPORT,
     "10001=TA|",
     kLive,
     kFieldMissing,
     "ISMessage::GetValueByID(ClOrdID) error.",
     {},
     "",
     0,
     ""},
};

// Reads one field of the report. A failed lookup and a value that is not a string both give an
// empty string, which is how the tables express an absent field.
std::string ReportValue(ISMessage* message, std::uint32_t tag) {
    Variant v;
    if (message->GetValueByID(static_cast<FieldID>(tag), &v) != S_OK || v.vt != VT_BSTR)
        return "";
    return text::Narrow(BstrView(v.bstrVal));
}

// Corrects reports against an order cache and an exchange cache, both empty until a test enters N1
// or changes a venue.
class ExecutionReportTest : public TraderTest {
protected:
    OwnedMessage ReportMessage(MessageType type, std::string_view fields) {
        // MsgType 8 for an execution report and 9 for anything else, which here is only the cancel
        // reject.
        const std::string kind = type == kinds::EXECUTION_REPORT ? "8" : "9";
        // Every report has the same header from GATEWAY to CLIENT1, with the row's fields after
        // it.
        return OwnedMessage(Parsed(Fix("35=" + kind + "|49=GATEWAY|56=CLIENT1|34=2|" +
                                       "52=20260101-00:00:00.000|" + std::string(fields))));
    }
    void EnterOrderN1() {
        const OwnedMessage order(Parsed(Fix("35=D|49=CLIENT1|56=GATEWAY|34=2|"
                                            "52=20260101-00:00:00.000|" +
                                            std::string(kOrderN1))));
        // N1 must come out as send, so that every report of N1 finds an order with 100 left.
        ASSERT_EQ(cache_.Enter(order.Get(), kinds::ORDER_SINGLE, u"N1", false, true).outcome,
                  OrderOutcome::send);
    }
    static ReportContext ContextOf(const ReportRow& row) {
        ReportContext context;
        context.type = row.type;
        // Without kLive the report is handled as a replay, which in the table rows learns into the
        // cache but leaves the report's quantities and statuses unset.
        context.live = (row.flags & kLive) != 0;
        context.zero_leaves_qty_on_cancel = (row.flags & kZeroLeaves) != 0;
        context.time_in_force_cancel_rejects = (row.flags & kTifOnRejects) != 0;
        context.use_admin = true;
        context.own_user = 2;
        // kForeign makes the record's user 5 while the trader's own is 2, which is what
        // AnotherMembersReport needs; every other row has the two equal.
        context.record_user = (row.flags & kForeign) != 0 ? 5 : 2;
        return context;
    }
    OrderCache cache_;
    ExchangeCache exchange_;
};

// Each row clears the cache and enters N1 again, so no row sees what an earlier one taught it.
TEST_F(ExecutionReportTest, ReportsAreCompletedFromTheOrderCache) {
    for (const auto& row : kReports) {
        SCOPED_TRACE(row.name);
        cache_.Clear();
        EnterOrderN1();
        // MVRCorrectOrder changes this message in place, and the expected fields are read back
        // from it afterwards.
        const auto report = ReportMessage(row.type, row.fields);
        ASSERT_TRUE(report.Get());
        const auto correction = MVRCorrectOrder(cache_, exchange_, report.Get(), ContextOf(row));
        EXPECT_EQ(correction.result, row.result);
        // Only the start of the report text is compared, since unknown-order texts run on after
        // the id.
        EXPECT_TRUE(text::Narrow(correction.report).starts_with(row.report))
            << text::Narrow(correction.report);
        // Together with the prefix check: an empty expected report means no text at all, not just
        // any text.
        EXPECT_EQ(correction.report.empty(), row.report.empty());
        for (const auto& [tag, value] : row.expected)
            EXPECT_EQ(ReportValue(report.Get(), tag), value) << "tag " << tag;
        // Rows whose order the cache does not end up holding skip the entry check.
        if (row.entry_id.empty())
            continue;
        const auto entry = cache_.Find(text::Widen(row.entry_id));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->leaves_qty, row.leaves);
        EXPECT_EQ(text::Narrow(entry->ord_status), row.status);
    }
}

// A second report of the same order builds on what the first one taught the cache.
TEST_F(ExecutionReportTest, AReportWithoutQuantitiesUsesTheLastOnesSeen) {
    EnterOrderN1();
    // Only the type is set; every other switch keeps its default.
    ReportContext context;
    context.type = kinds::EXECUTION_REPORT;
    const auto first = ReportMessage(context.type, "11=N1|10001=TA|151=40|6=10.5|");
    MVRCorrectOrder(cache_, exchange_, first.Get(), context);
    const auto second = ReportMessage(context.type, "11=N1|10001=TA|");
    MVRCorrectOrder(cache_, exchange_, second.Get(), context);
    // The second report names no quantities or price, so it gets the 40 left from the first, 14=60
    // as 100 less 40, the average price 10.5, and 39=1 because part is filled.
    EXPECT_EQ(ReportValue(second.Get(), 151), "40");
    EXPECT_EQ(ReportValue(second.Get(), 14), "60");
    EXPECT_EQ(ReportValue(second.Get(), 6), "10.5");
    EXPECT_EQ(ReportValue(second.Get(), 39), "1");
}

// Reports of N1 one after another; the last one's OrdStatus is the state the ones before it
// left the order in.
struct StateRow {
    const char* name;
    // Each report's message type and fields, corrected in this order against the same N1.
    std::vector<std::pair<MessageType, std::string>> reports;
    std::string status;
};

// CancelRejectedAfterTheOnlyTradeWasTakenBack: a fill of 50 leaves 50, the H report brings back
// 100 left, and the reject then tells 0. ZZ and ZY reach N1 only through 41, as requests the
// trader never sent.
const StateRow kStates[] = {
    {"CancelRejectedAsTheOrderIsFilled",
     {{kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=F|39=2|151=0|32=100|"},
      {kinds::EXECUTION_REPORT_CANCEL_REJECT, "11=N1|10001=TR|39=8|434=1|102=0|"}},
     "2"},
    {"CancelRejectedAsTheOrderIsPartlyFilled",
     {{kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=F|39=1|151=40|32=60|"},
      {kinds::EXECUTION_REPORT_CANCEL_REJECT, "11=N1|10001=TR|39=8|434=1|"}},
     "1"},
    {"CancelRejectedAsTheOrderIsCancelled",
     {{kinds::EXECUTION_REPORT, "11=N1|10001=TC|39=4|151=100|150=4|"},
      {kinds::EXECUTION_REPORT_CANCEL_REJECT, "11=N1|10001=TR|39=8|434=1|"}},
     "4"},
    {"CancelRejectedAfterTheOnlyTradeWasTakenBack",
     {{kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=F|39=1|151=50|32=50|"},
      {kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=H|39=1|151=100|32=50|"},
      {kinds::EXECUTION_REPORT_CANCEL_REJECT, "11=N1|10001=TR|39=8|434=1|"}},
     "0"},
    // The first reject had the trader take the order for new; the fill after it changed that.
    {"ChangeRejectedAfterARefusedChangeAndAFill",
     {{kinds::EXECUTION_REPORT, "11=ZZ|41=N1|10001=TR|150=8|"},
      {kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=F|39=2|151=0|32=100|"},
      {kinds::EXECUTION_REPORT, "11=ZY|41=N1|10001=TR|150=8|"}},
     "2"},
    {"CancelRejectedAfterARefusedChangeAndAFill",
     {{kinds::EXECUTION_REPORT, "11=ZZ|41=N1|10001=TR|150=8|"},
      {kinds::EXECUTION_REPORT, "11=N1|10001=TF|150=F|39=2|151=0|32=100|"},
      {kinds::EXECUTION_REPORT_CANCEL_REJECT, "11=ZY|41=N1|10001=TR|39=8|434=1|"}},
     "2"},
};

TEST_F(ExecutionReportTest, ARejectTellsTheStateTheReportsBeforeItLeftTheOrderIn) {
    for (const auto& row : kStates) {
        SCOPED_TRACE(row.name);
        cache_.Clear();
        EnterOrderN1();
        std::string status;
        for (const auto& [type, fields] : row.reports) {
            ReportContext context;
            context.type = type;
            const auto report = ReportMessage(type, fields);
            ASSERT_TRUE(report.Get());
            // S_FALSE counts as success here; only a failed result fails the row.
            EXPECT_FALSE(FAILED(MVRCorrectOrder(cache_, exchange_, report.Get(), context).result));
            // Only the last report's OrdStatus is kept for the check.
            status = ReportValue(report.Get(), 39);
        }
        EXPECT_EQ(status, row.status);
    }
}

// The client must not see a corrected tag twice, once with the exchange's value.
TEST_F(ExecutionReportTest, ACorrectedFieldIsCarriedOnce) {
    EnterOrderN1();
    ReportContext context;
    context.type = kinds::EXECUTION_REPORT;
    // 30 of 100 left with 39=0, which CancelAnswerNewButPartlyFilled shows turning 39 into 1.
    const auto report = ReportMessage(context.type, "11=N1|10001=TC|39=0|151=30|150=0|");
    MVRCorrectOrder(cache_, exchange_, report.Get(), context);
    LONG count = 0;
    ASSERT_EQ(report.Get()->get_Count(&count), S_OK);
    int statuses = 0;
    // Every field of the message is walked by position, and those with tag 39 are counted.
    for (LONG pos = 0; pos <= count; ++pos) {
        FieldID id{};
        Variant v;
        if (report.Get()->GetValueByPosition(pos, &id, &v) == S_OK &&
            id == static_cast<FieldID>(39))
            ++statuses;
    }
    // Exactly one 39 remains, and it holds the corrected value.
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(ReportValue(report.Get(), 39), "1");
}

// One report of N1, whether it is live, and the StopPx (99) expected, empty for none.
struct StopPxRow {
    const char* name;
    std::string fields;
    bool live;
    std::string stop_px;
};

// N1 is an order for ALPHA at ABCD; BOND1 is a bond there.
const StopPxRow kStopPxRows[] = {
    {"IndexStop", "11=N1|10001=TA|48=ALPHA|5527=I1|10011=7.5|", true, "7.5"},
    {"OtherStopType", "11=N1|10001=TA|48=ALPHA|5527=S|10011=7.5|", true, ""},
    {"NoBondStop", "11=N1|10001=TA|48=ALPHA|5527=I|", true, ""},
    {"Bond", "11=N1|10001=TA|48=BOND1|5527=I|10011=7.5|", true, ""},
    {"UnknownInstrument", "11=N1|10001=TA|48=GAMMA|5527=I|10011=7.5|", true, ""},
    {"Replay", "11=N1|10001=TA|48=ALPHA|5527=I|10011=7.5|", false, ""},
};

TEST_F(ExecutionReportTest, AStopOfAnInstrumentTypeIGetsItsStopPxFromTheBondStopField) {
    // ABCD gets ALPHA as a plain instrument and BOND1 marked as a bond; inserted is
    // CheckAndSetSymbol's out flag and is not checked.
    exchange_.Change(u"ABCD", [](Venue& venue) {
        bool inserted = false;
        CheckAndSetSymbol(venue.instruments, u"ALPHA", inserted);
        CheckAndSetSymbol(venue.instruments, u"BOND1", inserted)->bond = true;
    });
    // Only IndexStop gets 99: 5527 of I1 with 10011=7.5 on ALPHA, live. An S type, a missing
    // 10011, a bond, an instrument the cache lacks, or a replay each leave 99 absent.
    for (const auto& row : kStopPxRows) {
        SCOPED_TRACE(row.name);
        cache_.Clear();
        EnterOrderN1();
        ReportContext context;
        context.type = kinds::EXECUTION_REPORT;
        context.live = row.live;
        const auto report = ReportMessage(context.type, row.fields);
        MVRCorrectOrder(cache_, exchange_, report.Get(), context);
        EXPECT_EQ(ReportValue(report.Get(), 99), row.stop_px);
    }
}

// An order first seen in a report brings its venue and instrument into the exchange cache,
// and is entered under the instrument's symbol even when the report names its code.
TEST_F(ExecutionReportTest, ALostOrderEntersItsVenueAndInstrument) {
    // ALPHA is entered with GRS1 as a second key, so a report naming GRS1 finds it.
    exchange_.Change(u"ABCD", [](Venue& venue) {
        bool inserted = false;
        const auto alpha = CheckAndSetSymbol(venue.instruments, u"ALPHA", inserted);
        alpha->symbol = u"ALPHA";
        AddInstrumentKey(venue.instruments, alpha, u"GRS1");
    });
    ReportContext context;
    context.type = kinds::EXECUTION_REPORT;
    // L1 is unknown to the order cache; its 10016 is the code GRS1, yet it is entered under the
    // symbol ALPHA.
    const auto known = ReportMessage(context.type, "11=L1|10001=TB|10015=ABCD|10016=GRS1|38=5|");
    EXPECT_FALSE(FAILED(MVRCorrectOrder(cache_, exchange_, known.Get(), context).result));
    EXPECT_EQ(cache_.Find(u"L1")->security_id, u"ALPHA");

    // L2 names a venue the exchange cache lacks: the venue is added, with an instrument whose
    // symbol is SEC, and the order is entered under SEC.
    const auto fresh = ReportMessage(context.type, "11=L2|10001=TC|10015=NEWV|10016=SEC|38=5|");
    EXPECT_FALSE(FAILED(MVRCorrectOrder(cache_, exchange_, fresh.Get(), context).result));
    EXPECT_EQ(cache_.Find(u"L2")->security_id, u"SEC");
    const auto instrument = exchange_.FindInstrument(u"NEWV", u"SEC");
    ASSERT_TRUE(instrument);
    EXPECT_EQ(instrument->symbol, u"SEC");

    // A replace of a chain the cache does not hold enters nothing anywhere.
    const auto orphan =
        ReportMessage(context.type, "11=L3|41=QQ|10001=TD|10015=ORPH|10016=SEC|38=5|");
    // The call must fail, as with the kFieldMissing that UnknownReplaceOfAnUnknownChain expects in
    // the table, even though this report names its venue and security.
    EXPECT_TRUE(FAILED(MVRCorrectOrder(cache_, exchange_, orphan.Get(), context).result));
    EXPECT_FALSE(exchange_.HasVenue(u"ORPH"));
    EXPECT_FALSE(cache_.Find(u"L3"));
}

} // namespace execution_report_cases
} // namespace mvr::trader::test
