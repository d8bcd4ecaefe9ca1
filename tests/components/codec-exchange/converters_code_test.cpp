// Order and trade codes, single-character codes and the simple field converters.
#include "converter_harness.h"
#include "interfaces/message_kinds.h"

namespace mvr::xc::testing {
namespace {

using namespace std::chrono;

class CodeConverters : public ConverterFixture {};

TEST_F(CodeConverters, OrderLifetimeFormatsEveryCombination) {
    struct L {
        std::optional<std::string_view> ord_type, stop_type, tif;
        std::string_view text;
    };
    const L cases[] = {
        {"1", {}, "0", "DNM"}, {"1", {}, "1", "CNM"},  {"1", {}, "2", "DNO"},
        {"1", {}, "3", "DIM"}, {"1", {}, "4", "DFM"},  {"1", {}, "6", "ENM"},
        {"3", {}, "0", "DSM"}, {"3", "I", "1", "CDM"}, {"3", "S", "6", "ESM"},
        {"4", {}, "0", "DSL"}, {"4", "I", "1", "CDL"}, {"4", {}, "6", "ESL"},
        {"7", {}, "0", "DNL"}, {"7", {}, "1", "CNL"},  {"7", {}, "3", "DIL"},
        {"7", {}, "4", "DFL"}, {"7", {}, "6", "ENL"},  {"A", {}, "0", "DNC"},
        {"7", {}, {}, "DNL"},  {"2", {}, "0", "???"},  {{}, {}, "0", "???"},
        {"7", {}, "2", "???"}, {"A", {}, "1", "???"},
    };
    // Absent optional values print as "-" in the failure message, so every case stays readable.
    for (const auto& c : cases) {
        Fields fields;
        if (c.ord_type)
            fields.emplace_back(OrdType, *c.ord_type);
        if (c.stop_type)
            fields.emplace_back(StopSymbolType, *c.stop_type);
        Consumed message = Build(fields);
        EXPECT_EQ(FormatWith(OrderLifetime_FC, c.tif, 3, message.Fields()).text, c.text)
            << c.ord_type.value_or("-") << "/" << c.tif.value_or("-");
    }
}

// Every order from the lifetime table is formatted with each stop type, and the text is then
// parsed into an empty reply. The reply must get the same OrdType and TimeInForce back, and the
// parse must leave no text of its own.
TEST_F(CodeConverters, OrderLifetimeComesBackFromEveryText) {
    // Each order a member can send is read back from its reply with the same codes.
    const std::pair<std::string_view, std::string_view> orders[] = {
        {"1", "0"}, {"1", "1"}, {"1", "2"}, {"1", "3"}, {"1", "4"}, {"1", "6"},
        {"3", "0"}, {"3", "1"}, {"3", "6"}, {"4", "0"}, {"4", "1"}, {"4", "6"},
        {"7", "0"}, {"7", "1"}, {"7", "3"}, {"7", "4"}, {"7", "6"}, {"A", "0"},
    };
    for (const auto& [ord_type, tif] : orders) {
        // Non-stop orders are also tried with both stop types. Their text carries no stop letter,
        // so StopSymbolType must stay absent in the reply.
        for (const std::string_view stop : {"S", "I"}) {
            Consumed order =
                Build({{OrdType, std::string(ord_type)}, {StopSymbolType, std::string(stop)}});
            const auto text = FormatWith(OrderLifetime_FC, tif, 3, order.Fields()).text;
            // The reply starts empty, so every field found in it afterwards was set by the parse.
            Consumed reply = Build({});
            const auto parsed = ParseWith(OrderLifetime_FC, text, 3, reply.Fields());
            EXPECT_EQ(parsed.text, "");
            EXPECT_EQ(reply.Value(OrdType), ord_type) << text;
            EXPECT_EQ(reply.Value(TimeInForce), tif) << text;
            // Only OrdType "3" and "4" keep a stop type through the round trip.
            const bool is_stop = ord_type == "3" || ord_type == "4";
            EXPECT_EQ(reply.Value(StopSymbolType), is_stop ? stop : "<absent>") << text;
        }
    }
}

// DecodeOrderLifetime takes the lifetime, condition and price-type characters and yields
// TimeInForce, OrdType and stop type. The blank passed last shows up wherever a code has no value,
// as in the stop type of "DNO" -> "21 ". For an unknown combination TimeInForce and OrdType are
// both blank. The stop type still follows the condition letter, as "CSX" gives "  S". "CFL", "XNL"
// and "DNX" give three blanks.
TEST_F(CodeConverters, DecodeOrderLifetime) {
    struct D {
        std::u16string_view in;  // lifetime, condition, price type
        std::u16string_view out; // TimeInForce, OrdType, stop type
    };
    const D cases[] = {
        {u"DSL", u"04S"}, {u"DNO", u"21 "}, {u"DNC", u"0A "}, {u"DNM", u"01 "}, {u"CDL", u"14I"},
        {u"CDM", u"13I"}, {u"ENL", u"67 "}, {u"DFM", u"41 "}, {u"DIL", u"37 "}, {u"ESM", u"63S"},
        {u"CSX", u"  S"}, {u"CFL", u"   "}, {u"XNL", u"   "}, {u"DNX", u"   "},
    };
    for (const auto& c : cases) {
        const LifetimeCodes codes = DecodeOrderLifetime(c.in[0], c.in[1], c.in[2], u' ');
        // The three decoded characters are joined so that one comparison checks them together.
        const std::u16string got{codes.time_in_force, codes.ord_type, codes.stop_type};
        EXPECT_EQ(A(got), A(c.out)) << A(c.in);
    }
}

TEST_F(CodeConverters, PriceTypeLifetimeFormats) {
    const std::tuple<std::string_view, std::optional<std::string_view>, std::string_view> cases[] =
        {{"1", "0", "MD"}, {"1", "3", "MD"}, {"1", "1", "MC"}, {"1", "2", "OD"}, {"1", "6", "ME"},
         {"3", "0", "MD"}, {"3", "6", "ME"}, {"4", "1", "LC"}, {"7", "4", "LD"}, {"7", "6", "LE"},
         {"A", "0", "CD"}, {"A", "1", "??"}, {"2", "0", "??"}, {"7", {}, "LD"}};
    for (const auto& [ord_type, tif, text] : cases) {
        Consumed message = Build({{OrdType, std::string(ord_type)}});
        EXPECT_EQ(FormatWith(PriceTypeLifetime_FC, tif, 2, message.Fields()).text, text);
    }
}

// Parsing the two-character field sets TimeInForce, OrdType and stop type. A SpecialConditions of
// "D" or "S" turns the order into a stop order. "LC" with "D" gives OrdType "4" and stop "I", and
// "MC" with "S" gives "3" and "S". An unknown condition such as "Z" is ignored. An unknown price
// letter as in "XD" still sets TimeInForce but leaves OrdType unset. The parse consumes the whole
// field, so its own text is always empty.
TEST_F(CodeConverters, PriceTypeLifetimeParsesWithAndWithoutCondition) {
    struct P {
        std::string_view field;
        std::optional<std::string_view> condition;
        std::string_view tif, ord_type, stop;
    };
    const P cases[] = {
        {"LC", {}, "1", "7", "<absent>"}, {"LC", "D", "1", "4", "I"},
        {"MD", {}, "0", "1", "<absent>"}, {"CE", {}, "6", "A", "<absent>"},
        {"OC", {}, "2", "7", "<absent>"}, {"XD", {}, "0", "<absent>", "<absent>"},
        {"MC", "S", "1", "3", "S"},       {"LC", "Z", "1", "7", "<absent>"},
    };
    for (const auto& c : cases) {
        Fields fields;
        if (c.condition)
            fields.emplace_back(SpecialConditions, *c.condition);
        Consumed message = Build(fields);
        EXPECT_EQ(ParseWith(PriceTypeLifetime_FC, c.field, 2, message.Fields()).text, "");
        EXPECT_EQ(message.Value(TimeInForce), c.tif) << c.field;
        EXPECT_EQ(message.Value(OrdType), c.ord_type) << c.field;
        EXPECT_EQ(message.Value(StopSymbolType), c.stop) << c.field;
    }
}

// The first status character is kept as the field's own text and decides OrdStatus. Blanks give
// nothing, and "EX" or "Q" give no OrdStatus. For "O" the answer depends on ZarixMsgType and the
// quantities. "TF" gives "1". "TB" and "TC" give "2" when LeavesQty is zero and otherwise "0" and
// "1". "TD" gives "1" only when LeavesQty is below OrderQty, and "10.000000" equals "10". With no
// message type, or with "TD" and no quantities, the result is "0".
TEST_F(CodeConverters, OrderStatus) {
    struct S {
        std::string_view status;
        Fields fields;
        std::string_view own, ord_status;
    };
    const S cases[] = {
        {"  ", {}, "", "<absent>"},
        {"EP", {}, "E", "C"},
        {"EX", {}, "E", "<absent>"},
        {"I ", {}, "I", "I"},
        {"M ", {}, "M", "2"},
        {"N ", {}, "N", "N"},
        {"X ", {}, "X", "4"},
        {"Q ", {}, "Q", "<absent>"},
        {"O ", {{ZarixMsgType, "TF"}}, "O", "1"},
        {"O ", {{ZarixMsgType, "TB"}, {LeavesQty, "0"}}, "O", "2"},
        {"O ", {{ZarixMsgType, "TB"}, {LeavesQty, "5"}}, "O", "0"},
        {"O ", {{ZarixMsgType, "TD"}, {LeavesQty, "5"}, {OrderQty, "10"}}, "O", "1"},
        {"O ", {{ZarixMsgType, "TD"}, {LeavesQty, "10.000000"}, {OrderQty, "10"}}, "O", "0"},
        {"O ", {{ZarixMsgType, "TC"}, {LeavesQty, "5"}, {LastQty, "3"}}, "O", "1"},
        {"O ", {{ZarixMsgType, "TC"}, {LeavesQty, "0"}, {LastQty, "3"}}, "O", "2"},
        {"O ", {{LeavesQty, "0"}}, "O", "0"},
        {"O ", {{ZarixMsgType, "TD"}}, "O", "0"},
        // Quantities: a value with a leading blank is read the long way; sixteen digits are
        // read whole, more stop at 10^15; a NUL ends the value.
        {"O ",
         {{ZarixMsgType, "TD"}, {LeavesQty, "1000000000000001"}, {OrderQty, " 1000000000000001"}},
         "O",
         "0"},
        {"O ",
         {{ZarixMsgType, "TD"}, {LeavesQty, "10000000000000009"}, {OrderQty, " 1000000000000000"}},
         "O",
         "0"},
        {"O ", {{ZarixMsgType, "TD"}, {LeavesQty, " 5"}, {OrderQty, "10"}}, "O", "1"},
        {"O ",
         {{ZarixMsgType, "TD"}, {LeavesQty, std::string{'5', '\0', '9'}}, {OrderQty, "5"}},
         "O",
         "0"},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        // The parse returns S_OK for every status, even for codes that set no OrdStatus.
        const auto r = ParseWith(OrderStatus_FC, c.status, 2, message.Fields());
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.text, c.own) << c.status;
        EXPECT_EQ(message.Value(OrdStatus), c.ord_status) << c.status;

        // The same over the fields a parse collects, which keep a value past a NUL.
        FieldSink sink;
        // The sink is reset to an execution report before any field is set through the
        // MessageFields view over it.
        sink.Reset(kinds::EXECUTION_REPORT);
        const MessageFields collected(sink);
        for (const auto& [id, value] : c.fields)
            ASSERT_EQ(collected.Set(static_cast<FieldID>(id), U(value)), S_OK);
        const auto in_sink = ParseWith(OrderStatus_FC, c.status, 2, collected);
        EXPECT_EQ(in_sink.text, c.own) << c.status;
        std::u16string ord_status;
        // Any result other than S_OK counts as absent, so the sink pass is checked against the
        // same table as the message pass.
        EXPECT_EQ(collected.Get(OrdStatus, ord_status) == S_OK ? A(ord_status) : "<absent>",
                  c.ord_status)
            << c.status;
    }
}

// The field is eight digits of order number followed by a yyyymmdd date, 16 characters in all.
// Each parse reads the clock again. On the same day the text comes back unchanged and no past-day
// flag is set. After the clock moves to the next day, the same text sets ExecID to the whole field
// and ZarixPastDayReply to "Y".
TEST_F(CodeConverters, OrderNumberDateComparesWithTodayAtEachCall) {
    const std::string number = "00012345"
                               "20261212";
    SetUtcNow(2026y / December / 12);
    Consumed same_day = Build({});
    EXPECT_EQ(ParseWith(OrderNumberDate_FC, number, 16, same_day.Fields()).text, number);
    EXPECT_EQ(same_day.Value(ZarixPastDayReply), "<absent>");

    // The process runs past midnight: the same order is now of a past day.
    SetUtcNow(2026y / December / 13, 0);
    Consumed next_day = Build({});
    ParseWith(OrderNumberDate_FC, number, 16, next_day.Fields());
    EXPECT_EQ(next_day.Value(ExecID), number);
    EXPECT_EQ(next_day.Value(ZarixPastDayReply), "Y");
    // ... and a blank cancel source then says the restatement is a past day's.
    ParseWith(CancelSource_FC, " ", 1, next_day.Fields());
    EXPECT_EQ(next_day.Value(ExecRestatementReason), "1");

    // A field of ten characters, shorter than the 16 the width names, is returned as it is and
    // never marked as a past day's.
    Consumed short_field = Build({});
    EXPECT_EQ(ParseWith(OrderNumberDate_FC, "0001234520", 16, short_field.Fields()).text,
              "0001234520");
    EXPECT_EQ(short_field.Value(ZarixPastDayReply), "<absent>");
}

// The date part is compared with today's date character by character. A character that sorts
// before the digit in its place, such as a blank or '/', makes the order a past day's. One that
// sorts after it, such as 'A', ':' or U+0132, does not, even though U+0132 has a digit's low byte.
// "99991231" and today's own date are not past.
TEST_F(CodeConverters, OrderNumberDateComparesADateThatIsNoNumberAsText) {
    SetUtcNow(2026y / December / 12);
    // Characters next to the digits ('/', ':') and beyond ASCII with a digit's low byte
    // compare as characters, not as digits.
    const std::pair<std::u16string_view, bool> cases[] = {
        {u"0001234520261211", true},       {u"0001234520261212", false},
        {u"0001234599991231", false},      {u"00012345        ", true},
        {u"000123452026121A", false},      {u"00012345202612 9", true},
        {u"00012345A0000000", false},      {u"000123452026120Z", true},
        {u"00012345/0000000", true},       {u"000123452026121/", true},
        {u"00012345:0000000", false},      {u"000123452026120\u0132", true},
        {u"00012345\u01320261212", false},
    };
    for (const auto& [number, past] : cases) {
        Consumed message = Build({});
        std::u16string scratch;
        int width = 16;
        // The converter is called directly through a hand-built ParseCall. This shows the exact
        // HRESULT of ExecID's Get: S_FALSE when the field was never set.
        ParseCall call{OrderID, u"OrderNumberDate", number, scratch, width, message.Fields()};
        EXPECT_EQ(conv::ParseOrderNumberDate(call), S_OK);
        // The call's value is the input unchanged, whether the day is past or not.
        EXPECT_EQ(call.Value(), number);
        std::u16string exec_id;
        EXPECT_EQ(message.Fields().Get(ExecID, exec_id), past ? S_OK : S_FALSE) << A(number);
        EXPECT_EQ(exec_id, past ? number : u"") << A(number);
        EXPECT_EQ(message.Value(ZarixPastDayReply), past ? "Y" : "<absent>") << A(number);
    }
}

// "R" gives ExecType "D" and reason "2". A blank gives "D" with reason "4", or "1" when
// ZarixPastDayReply is "Y". A cancel source of "M" takes its ExecType from OrderStatus: "I" ->
// "9", "O" -> "5", "X" -> "4". Without an OrderStatus it returns S_FALSE and sets nothing. A
// changed source of "M" always gives "5". The source text is returned unchanged in every case.
TEST_F(CodeConverters, CancelAndChangeSources) {
    struct C {
        ConverterChain converter;
        std::string_view source;
        Fields fields;
        HRESULT hr;
        std::string_view exec_type, reason;
    };
    const C cases[] = {
        {CancelSource_FC, "R", {}, S_OK, "D", "2"},
        {CancelSource_FC, " ", {}, S_OK, "D", "4"},
        {CancelSource_FC, " ", {{ZarixPastDayReply, "Y"}}, S_OK, "D", "1"},
        {CancelSource_FC, "M", {{OrderStatus, "I"}}, S_OK, "9", "<absent>"},
        {CancelSource_FC, "M", {{OrderStatus, "O"}}, S_OK, "5", "<absent>"},
        {CancelSource_FC, "M", {{OrderStatus, "X"}}, S_OK, "4", "<absent>"},
        {CancelSource_FC, "M", {}, S_FALSE, "<absent>", "<absent>"},
        {ChangedSource_FC, "R", {}, S_OK, "D", "2"},
        {ChangedSource_FC, "M", {}, S_OK, "5", "<absent>"},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        const auto r = ParseWith(c.converter, c.source, 1, message.Fields());
        EXPECT_EQ(r.hr, c.hr) << c.source;
        EXPECT_EQ(r.text, c.source);
        EXPECT_EQ(message.Value(ExecType), c.exec_type) << c.source;
        EXPECT_EQ(message.Value(ExecRestatementReason), c.reason) << c.source;
    }
}

// ExecID is ZarixExecID followed by a status letter and a side letter. The status letter is "F"
// for a blank status, and the side letter is "B" for side "1", "S" for "2" and "?" otherwise. "X"
// and "U" also set ExecRefID with "F" as the status letter. ExecType is "H" for "X" and "F" for a
// blank, but unset for "U". With "A" and no Side, ExecID is ZarixExecID alone. Without ZarixExecID
// nothing is set.
TEST_F(CodeConverters, TradeStatusOfExecutionsStoresTheTradeStatus) {
    struct T {
        std::string_view status;
        Fields fields;
        std::string_view exec_id, exec_ref_id, exec_type;
    };
    const T cases[] = {
        {"X ", {{ZarixExecID, "77"}, {Side, "1"}}, "77XB", "77FB", "H"},
        {"  ", {{ZarixExecID, "77"}, {Side, "2"}}, "77FS", "<absent>", "F"},
        {"U ", {{ZarixExecID, "77"}, {Side, "9"}}, "77U?", "77F?", "<absent>"},
        {"A ", {{ZarixExecID, "77"}}, "77", "<absent>", "<absent>"},
        {"X ", {}, "<absent>", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        const auto r = ParseWith(TradeStatus8_FC, c.status, 2, message.Fields());
        EXPECT_EQ(r.text, c.status);
        EXPECT_EQ(message.Value(ExecID), c.exec_id) << c.status;
        EXPECT_EQ(message.Value(ExecRefID), c.exec_ref_id) << c.status;
        EXPECT_EQ(message.Value(ExecType), c.exec_type) << c.status;
    }
    // With an order status the record still holds the trade status; OrdStatus is set.
    Consumed with_status = Build({{OrderStatus, "M"}});
    EXPECT_EQ(ParseWith(TradeStatus8_FC, "X ", 2, with_status.Fields()).text, "X ");
    EXPECT_EQ(with_status.Value(OrdStatus), "2");
    Consumed capture = Build({{OrderStatus, "X"}, {ZarixExecID, "9"}});
    EXPECT_EQ(ParseWith(TradeStatusAE_FC, "C ", 2, capture.Fields()).text, "C ");
    EXPECT_EQ(capture.Value(OrdStatus), "4");
}

// Both converters copy ZarixExecID into TrdMatchID for every code, even the unknown "Q". The AE
// converter sets TradeReportTransType ("2" for a blank, "0" otherwise), TradeReportType and
// MatchStatus. The AR converter sets TradeReportType, MatchStatus and ExecType instead. "Q" sets
// none of these but still returns S_OK.
TEST_F(CodeConverters, TradeCaptureStatuses) {
    struct T {
        ConverterChain converter;
        std::string_view status;
        std::string_view trans, report, match, exec_type;
    };
    const T cases[] = {
        {TradeStatusAE_FC, " ", "2", "0", "0", "<absent>"},
        {TradeStatusAE_FC, "C", "0", "6", "1", "<absent>"},
        {TradeStatusAE_FC, "D", "0", "3", "1", "<absent>"},
        {TradeStatusAE_FC, "E", "0", "5", "1", "<absent>"},
        {TradeStatusAE_FC, "L", "0", "1", "1", "<absent>"},
        {TradeStatusAE_FC, "Q", "<absent>", "<absent>", "<absent>", "<absent>"},
        {TradeStatusAR_FC, "A", "<absent>", "2", "1", "5"},
        {TradeStatusAR_FC, "C", "<absent>", "6", "1", "4"},
        {TradeStatusAR_FC, "D", "<absent>", "3", "1", "5"},
        {TradeStatusAR_FC, "E", "<absent>", "5", "1", "C"},
        {TradeStatusAR_FC, "L", "<absent>", "0", "1", "0"},
        {TradeStatusAR_FC, "Q", "<absent>", "<absent>", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        Consumed message = Build({{ZarixExecID, "5"}});
        EXPECT_EQ(ParseWith(c.converter, c.status, 2, message.Fields()).hr, S_OK);
        EXPECT_EQ(message.Value(TrdMatchID), "5");
        EXPECT_EQ(message.Value(TradeReportTransType), c.trans) << c.status;
        EXPECT_EQ(message.Value(TradeReportType), c.report) << c.status;
        EXPECT_EQ(message.Value(MatchStatus), c.match) << c.status;
        EXPECT_EQ(message.Value(ExecType), c.exec_type) << c.status;
    }
}

// Formatting maps "0" to "0" and "5" to "1", and any other value gives an empty text. Parsing "2"
// or an empty text fails with E_FAIL. Each of the two formatted texts parses back to the value it
// came from.
TEST_F(CodeConverters, DirectElectronicAccessAndTradingCapacityBothWays) {
    Consumed message = Build({});
    EXPECT_EQ(FormatWith(DirectElectronicAccess_FC, "0", 1, message.Fields()).text, "0");
    EXPECT_EQ(FormatWith(DirectElectronicAccess_FC, "5", 1, message.Fields()).text, "1");
    EXPECT_EQ(FormatWith(DirectElectronicAccess_FC, "7", 1, message.Fields()).text, "");
    EXPECT_EQ(ParseWith(DirectElectronicAccess_FC, "2", 1, message.Fields()).hr, E_FAIL);
    EXPECT_EQ(ParseWith(DirectElectronicAccess_FC, "", 1, message.Fields()).hr, E_FAIL);
    for (const std::string_view dea : {"0", "5"}) {
        const auto written = FormatWith(DirectElectronicAccess_FC, dea, 1, message.Fields());
        EXPECT_EQ(ParseWith(DirectElectronicAccess_FC, written.text, 1, message.Fields()).text,
                  dea);
    }

    // TradingCapacity_FC formats "A" as "0". Parsing gives "A" for "0" and also for the unknown
    // "9", so only "P", "R" and "A" are checked both ways.
    EXPECT_EQ(FormatWith(TradingCapacity_FC, "A", 1, message.Fields()).text, "0");
    EXPECT_EQ(ParseWith(TradingCapacity_FC, "0", 1, message.Fields()).text, "A");
    EXPECT_EQ(ParseWith(TradingCapacity_FC, "9", 1, message.Fields()).text, "A");
    for (const std::string_view capacity : {"P", "R", "A"}) {
        const auto written = FormatWith(TradingCapacity_FC, capacity, 1, message.Fields());
        EXPECT_EQ(ParseWith(TradingCapacity_FC, written.text, 1, message.Fields()).text, capacity);
    }
}

// Each code is parsed with its own length as the width. The table checks the text the converter
// keeps and one field it sets. "MB" splits into its own "M" and BoardId "B". " D  " puts its one
// non-blank character into SpecialConditions. A CSD account with a leading blank keeps no text.
// Neither CSDAccountId nor UnlessBlank sets its field on parse. UnlessBlank turns a blank into
// empty text.
TEST_F(CodeConverters, SingleCharacterCodesSetTheirFields) {
    struct S {
        ConverterChain converter;
        std::string_view in;
        Fields fields;
        std::string_view own;
        FieldID id;
        std::string_view value;
    };
    const S cases[] = {
        {OrderRelFlag_FC, "C", {}, "3", OrderStatus, "<absent>"},
        {OrderRelFlag_FC, "R", {}, "4", OrderStatus, "<absent>"},
        {OrderRelFlag_FC, "Z", {}, "Z", OrderStatus, "<absent>"},
        {LastLiquidityIndicator_FC, "A", {}, "A", LastLiquidityInd, "1"},
        {LastLiquidityIndicator_FC, "N", {}, "N", LastLiquidityInd, "4"},
        {LastLiquidityIndicator_FC, "R", {}, "R", LastLiquidityInd, "2"},
        // A code FIX does not list is no value: a blank would be refused by the client.
        {LastLiquidityIndicator_FC, "Q", {}, "Q", LastLiquidityInd, "<absent>"},
        {QuoteSource_FC, "C", {{ZarixQuoteStatus, "A"}}, "C", QuoteStatus, "0"},
        {QuoteSource_FC, "C", {{ZarixQuoteStatus, "C"}}, "C", QuoteStatus, "17"},
        {QuoteSource_FC, "M", {{ZarixQuoteStatus, "C"}}, "M", QuoteStatus, "6"},
        {QuoteSource_FC, "C", {}, "C", QuoteStatus, "<absent>"},
        {SessionStatusCC_FC, "C", {}, "C", TradSesStatus, "5"},
        {SessionStatusCC_FC, "S", {}, "S", TradSesStatus, "3"},
        {SessionStatusCC_FC, "H", {}, "H", TradSesStatus, "1"},
        {SessionStatusCC_FC, "P", {}, "P", TradSesStatus, "4"},
        {SessionStatusCC_FC, "T", {}, "T", TradSesStatus, "2"},
        {SessionStatusCC_FC, "Z", {}, "Z", TradSesStatus, "<absent>"},
        {MessageTypeTB_FC, "TB", {}, "TB", ExecType, "0"},
        {MVRMsgType_FC, "CC", {}, "CC", MVRMsgType, "CC"},
        {ContraMemberId_FC, "ABCD", {}, "ABCD", NoContraBrokers, "1"},
        // The group of one contra broker carries it; without a contra member, no group.
        {ContraMemberId_FC, "ABCD", {}, "ABCD", ContraBroker, "ABCD"},
        {ContraMemberId_FC, "    ", {}, "    ", NoContraBrokers, "<absent>"},
        {MarketBoardIds_FC, "MB", {}, "M", BoardId, "B"},
        {MarketBoardIds_FC, "M", {}, "M", BoardId, "<absent>"},
        {ReservedTD_FC, " D  ", {}, " D  ", SpecialConditions, "D"},
        {CSDAccountId_FC, " ACC", {}, "", Account, "<absent>"},
        {CSDAccountId_FC, "ACC ", {}, "ACC ", Account, "<absent>"},
        // A FIX code the exchange leaves blank is no value.
        {UnlessBlank_FC, " ", {}, "", SettlType, "<absent>"},
        {UnlessBlank_FC, "0", {}, "0", SettlType, "<absent>"},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        // The width is the length of the input, so multi-character codes are read whole.
        const auto r =
            ParseWith(c.converter, c.in, static_cast<int>(c.in.size()), message.Fields());
        EXPECT_EQ(r.hr, S_OK) << c.in;
        EXPECT_EQ(r.text, c.own) << c.in;
        EXPECT_EQ(message.Value(c.id), c.value) << c.in;
    }
}

// ZeroPadded pads on the left to the width and keeps only the first width characters of a longer
// value. A blank CSD account takes ClientID or ClearingAccount, padded on the right to 12. A value
// of its own wins over ClientID. StopSecurityID writes SecurityID for stop orders and blanks for
// others. It fails with kBadFormat when OrdType or SecurityID is missing. QuoteEntries fails only
// when NoQuoteEntries is "2".
TEST_F(CodeConverters, FormatSideFieldConverters) {
    struct F {
        ConverterChain converter;
        std::optional<std::string_view> value;
        int width;
        Fields fields;
        HRESULT hr;
        std::string_view text;
    };
    const F cases[] = {
        {ZeroPadded_FC, "12345", 10, {}, S_OK, "0000012345"},
        {ZeroPadded_FC, "123456789012", 10, {}, S_OK, "1234567890"},
        {CSDAccountId_FC, " ", 12, {{ClientID, "ABC"}}, S_OK, "ABC         "},
        {CSDAccountId_FC, " ", 12, {{ClearingAccount, "CLR"}}, S_OK, "CLR         "},
        {CSDAccountId_FC, " ", 12, {}, S_OK, "            "},
        {CSDAccountId_FC, "MINE", 12, {{ClientID, "ABC"}}, S_OK, "MINE        "},
        {StopSecurityID_FC,
         " ",
         15,
         {{OrdType, "3"}, {SecurityID, "GR0001"}},
         S_OK,
         "GR0001         "},
        {StopSecurityID_FC,
         " ",
         15,
         {{OrdType, "7"}, {SecurityID, "GR0001"}},
         S_OK,
         "               "},
        {StopSecurityID_FC, " ", 15, {}, kBadFormat, ""},
        {StopSecurityID_FC, " ", 15, {{OrdType, "4"}}, kBadFormat, ""},
        {EditType_FC, "S", 1, {}, S_OK, "S"},
        {EditType_FC, "q", 1, {}, S_OK, "U"},
        {EditType_FC, "0", 1, {}, S_OK, "C"},
        {DuplFlag_FC, "Y", 1, {}, S_OK, "1"},
        {DuplFlag_FC, "N", 1, {}, S_OK, "0"},
        {SDivFlag_FC, "1302", 1, {}, S_OK, "1"},
        {SDivFlag_FC, "1", 1, {}, S_OK, "0"},
        {QuoteEntries_FC, "ME", 2, {}, S_OK, "ME"},
        {QuoteEntries_FC, "ME", 2, {{NoQuoteEntries, "1"}}, S_OK, "ME"},
        {QuoteEntries_FC, "ME", 2, {{NoQuoteEntries, "2"}}, kBadFormat, ""},
        {MVRMsgType_FC, "TJ", 2, {}, S_OK, "TJ"},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        const auto r = FormatWith(c.converter, c.value, c.width, message.Fields());
        EXPECT_EQ(r.hr, c.hr) << c.value.value_or("-");
        // A failed format's text is not compared, since the cases give an empty placeholder for
        // it.
        if (c.hr == S_OK) {
            EXPECT_EQ(r.text, c.text) << c.value.value_or("-");
        }
    }
}

// Formatting fills MaxShow from OrderQty only when MaxShow is absent. A MaxShow already given is
// left as it is.
TEST_F(CodeConverters, MaxShowTakesTheOrderQuantityWhenAbsent) {
    Consumed order = Build({{OrderQty, "100"}});
    FormatWith(MaxShow_FC, "MD", 2, order.Fields());
    EXPECT_EQ(order.Value(MaxShow), "100");
    Consumed shown = Build({{OrderQty, "100"}, {MaxShow, "10"}});
    FormatWith(MaxShow_FC, "MD", 2, shown.Fields());
    EXPECT_EQ(shown.Value(MaxShow), "10");
}

// Converters of a test's own, to show how a chain runs its slots.
HRESULT GiveFalse(ParseCall& call) {
    // Each test converter appends one letter to the scratch text, which is returned as the parse
    // text. The result text therefore spells out which slots ran and in what order.
    call.scratch += u"a";
    return S_FALSE;
}
// Returning E_FAIL lets the chain test show that later slots are skipped.
HRESULT Fail(ParseCall& call) {
    call.scratch += u"f";
    return E_FAIL;
}
HRESULT Mark(ParseCall& call) {
    call.scratch += u"m";
    return S_OK;
}

TEST_F(CodeConverters, ChainsRunInOrderAndStopAtAFailure) {
    Consumed message = Build({});
    // Only the parse function is given, with the second member left null; these converters are
    // only run through ParseWith.
    const Converter give_false{GiveFalse, nullptr};
    const Converter fail{Fail, nullptr};
    const Converter mark{Mark, nullptr};
    const auto two = ParseWith(ConverterChain(mark, give_false), "x", 1, message.Fields());
    EXPECT_EQ(two.hr, S_FALSE); // the second slot's result, S_FALSE included
    EXPECT_EQ(two.text, "ma");
    // A failing first slot stops the chain, so neither "mark" slot appends.
    const auto failed = ParseWith(ConverterChain(fail, mark, mark), "x", 1, message.Fields());
    EXPECT_EQ(failed.hr, E_FAIL);
    EXPECT_EQ(failed.text, "f"); // later slots did not run
    // An S_FALSE from an earlier slot does not stop the chain; the last slot's S_OK becomes the
    // result.
    const auto three = ParseWith(ConverterChain(give_false, mark, mark), "x", 1, message.Fields());
    EXPECT_EQ(three.hr, S_OK);
    EXPECT_EQ(three.text, "amm");
}

} // namespace
} // namespace mvr::xc::testing
