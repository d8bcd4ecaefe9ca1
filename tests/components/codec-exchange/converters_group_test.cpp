// Message-level groups and texts: instrument blocks, news texts, order attributes and
// waiver publications.
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/layouts.h"
#include "components/codec-exchange/message_choice.h"
#include "converter_harness.h"
#include "interfaces/exchange_kind.h"

namespace mvr::xc::testing {
namespace {

// These helpers keep just the fields a converter appended after the ones a case gave, whether over
// a message or over a parse sink.
class GroupConverters : public ConverterFixture {
protected:
    // Drops the first own fields. std::min keeps an own larger than the list from stepping past
    // its end; the result is then empty.
    static Fields After(Fields all, std::size_t own) {
        return Fields(all.begin() + static_cast<std::ptrdiff_t>(std::min(own, all.size())),
                      all.end());
    }
    // Reads every field of the message in order through FieldsOf and drops the given ones.
    static Fields Added(const Consumed& message, std::size_t own) {
        return After(FieldsOf(message.Get()), own);
    }

    // Parse collects into a sink with no message below it; converters append to it
    // straight away.
    struct Collected {
        FieldSink sink;
        // Declared after sink so that it is built over a sink that is already constructed.
        MessageFields fields{sink};

        // The sink is reset to an application message before the given fields are stored through
        // the view.
        explicit Collected(const Fields& given) {
            sink.Reset(APPLICATION_MESSAGE_TYPE);
            for (const auto& [id, value] : given)
                EXPECT_EQ(fields.Set(static_cast<FieldID>(id), U(value)), S_OK);
        }
        // Cleared sink fields are skipped, so a field a converter cleared does not count as added.
        Fields Added(std::size_t own) const {
            Fields all;
            for (const SinkField& field : sink.Fields()) {
                if (!field.cleared)
                    all.emplace_back(field.id, A(field.value));
            }
            return After(std::move(all), own);
        }
    };
};

// Every converter that runs at the end of a parsed text, with what it adds.
TEST_F(GroupConverters, EndOfTextConverters) {
    struct Case {
        const char* what;
        Converter converter;
        Fields fields;
        HRESULT hr;
        Fields added;
    };
    const Case cases[] = {
        {"security id with code and ISIN",
         SecurityGroups_FC,
         {{ZarixSecurityID, "ALPHA"},
          {ZarixSecurityIDSource, "8"},
          {ZarixSecurityCode, "AL1"},
          {ZarixSecurityISIN, "GR0000000001"},
          {ZarixVenueID, "VQLM"}},
         S_OK,
         {{SecurityID, "ALPHA"},
          {SecurityIDSource, "8"},
          {NoSecurityAltID, "2"},
          {SecurityAltID, "AL1"},
          {SecurityAltIDSource, "A"},
          {SecurityAltID, "GR0000000001"},
          {SecurityAltIDSource, "4"},
          {SecurityExchange, "VQLM"}}},
        {"symbol and derivative fields",
         SecurityGroups_FC,
         {{ZarixSecuritySymbol, "FUT1"},
          {ZarixSecurityType, "FUT"},
          {ZarixStrikePrice, "10"},
          {ZarixPutOrCall, "1"},
          {ZarixOptAttribute, "E"}},
         S_OK,
         {{SecurityID, "FUT1"},
          {SecurityIDSource, "8"},
          {SecurityType, "FUT"},
          {StrikePrice, "10"},
          {PutOrCall, "1"},
          {OptAttribute, "E"}}},
        {"security id without its source",
         SecurityGroups_FC,
         {{ZarixSecurityID, "ALPHA"}, {ZarixSecuritySymbol, "A"}},
         kBadFormat,
         {}},
        {"no security at all", SecurityGroups_FC, {{ZarixSecurityCode, "AL1"}}, kBadFormat, {}},

        {"quote request by symbol",
         QuoteRequestInstrument_FC,
         {{ZarixSecuritySymbol, "ALPHA"},
          {ZarixSecurityCode, "AL1"},
          {ZarixSide, "1"},
          {ZarixOrderQty, "100"}},
         S_OK,
         {{NoRelatedSym, "1"},
          {Symbol, "ALPHA"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "8"},
          {NoSecurityAltID, "1"},
          {SecurityAltID, "AL1"},
          {SecurityAltIDSource, "A"},
          {OrderQty, "100"},
          {Side, "1"}}},
        {"quote request by id",
         QuoteRequestInstrument_FC,
         {{ZarixSecurityID, "X1"}, {ZarixSecurityIDSource, "4"}, {ZarixCurrency, "EUR"}},
         S_OK,
         {{NoRelatedSym, "1"},
          {Symbol, "[N/A]"},
          {SecurityID, "X1"},
          {SecurityIDSource, "4"},
          {Currency, "EUR"}}},
        {"quote request without a source",
         QuoteRequestInstrument_FC,
         {{ZarixSecurityID, "X1"}},
         kBadFormat,
         {{NoRelatedSym, "1"}}},

        {"alarm A with reason 2",
         PriceAlarm_FC,
         {{ZarixAlarmReason, "2"},
          {ZarixAlarmType, "A"},
          {ZarixSecurityID, "ALPHA"},
          {ZarixVenueID, "VQLM"},
          {ZarixSecurityCode, "AL1"}},
         S_OK,
         {{AlarmReason, "2"},
          {Headline, "A"},
          {NoRelatedSym, "1"},
          {Symbol, "ALPHA"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "8"},
          {SecurityExchange, "VQLM"},
          {NoSecurityAltID, "1"},
          {SecurityAltID, "AL1"},
          {SecurityAltIDSource, "A"},
          {NoLinesOfText, "1"},
          {Text, "BID price is missing"}}},
        {"alarm with an unknown reason leaves Text out",
         PriceAlarm_FC,
         {{ZarixAlarmReason, "9"},
          {ZarixAlarmType, "B"},
          {ZarixSecurityID, "ALPHA"},
          {ZarixVenueID, "VQLM"}},
         S_OK,
         {{Headline, "B"},
          {NoRelatedSym, "1"},
          {Symbol, "ALPHA"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "8"},
          {SecurityExchange, "VQLM"},
          {NoLinesOfText, "1"}}},
        {"alarm without a venue",
         PriceAlarm_FC,
         {{ZarixAlarmReason, "1"}, {ZarixAlarmType, "A"}, {ZarixSecurityID, "ALPHA"}},
         kBadFormat,
         {}},

        {"suspension reason 4",
         SuspensionText_FC,
         {{ReasonOfSuspension, "4"},
          {ZarixSecuritySymbol, "ALPHA"},
          {ZarixVenueID, "VQLM"},
          {ZarixSecurityCode, "AL1"}},
         S_OK,
         {{NoRelatedSym, "1"},
          {Symbol, "ALPHA"},
          {SecurityID, "ALPHA"},
          {SecurityIDSource, "8"},
          {SecurityExchange, "VQLM"},
          {NoSecurityAltID, "1"},
          {SecurityAltID, "AL1"},
          {SecurityAltIDSource, "A"},
          {NoLinesOfText, "1"},
          {Text, "Suspension because of limit down"}}},
        {"suspension with an unknown reason leaves Text out",
         SuspensionText_FC,
         {{ReasonOfSuspension, "6"},
          {ZarixSecuritySymbol, "A"},
          {ZarixVenueID, "V"},
          {ZarixSecurityCode, "C"}},
         S_OK,
         {{NoRelatedSym, "1"},
          {Symbol, "A"},
          {SecurityID, "A"},
          {SecurityIDSource, "8"},
          {SecurityExchange, "V"},
          {NoSecurityAltID, "1"},
          {SecurityAltID, "C"},
          {SecurityAltIDSource, "A"},
          {NoLinesOfText, "1"}}},
        {"suspension without a code",
         SuspensionText_FC,
         {{ReasonOfSuspension, "1"}, {ZarixSecuritySymbol, "A"}, {ZarixVenueID, "V"}},
         kBadFormat,
         {}},

        {"notice",
         NoticeText_FC,
         {{ZarixMessageNote, "Closing early"}},
         S_OK,
         {{Headline, "M"}, {NoLinesOfText, "1"}, {Text, "Closing early"}}},
        {"notice without a note", NoticeText_FC, {}, S_OK, {{Headline, "M"}, {NoLinesOfText, "1"}}},
        {"credit limit",
         CreditLimitText_FC,
         {},
         S_OK,
         {{Headline, "C"}, {NoLinesOfText, "1"}, {Text, "Credit Limit Information"}}},

        {"liquidity provision 1",
         OrderAttributes_FC,
         {{LiquidityProvision, "1"}},
         S_OK,
         {{NoOrderAttributes, "1"}, {OrderAttributeType, "2"}, {OrderAttributeValue, "Y"}}},
        {"liquidity provision 0",
         OrderAttributes_FC,
         {{LiquidityProvision, "0"}},
         S_OK,
         {{NoOrderAttributes, "1"}, {OrderAttributeType, "2"}, {OrderAttributeValue, "N"}}},
        {"no liquidity provision", OrderAttributes_FC, {}, S_FALSE, {}},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        // The message is checked first, then the sink below; a failure names the case and, for the
        // second pass, ", sink".
        EXPECT_EQ(ParseWith(c.converter, "", 0, message.Fields()).hr, c.hr) << c.what;
        EXPECT_EQ(Added(message, c.fields.size()), c.added) << c.what;

        Collected collected(c.fields);
        EXPECT_EQ(ParseWith(c.converter, "", 0, collected.fields).hr, c.hr) << c.what << ", sink";
        EXPECT_EQ(collected.Added(c.fields.size()), c.added) << c.what << ", sink";
    }
}

// The SecurityAltID the quote request writes carries the name "SecurityAltID " with a trailing
// blank. Over a message the name is read back through GetFieldByID, whose other outputs are not
// checked.
TEST_F(GroupConverters, QuoteRequestNamesItsAltIdWithATrailingBlank) {
    Consumed message = Build({{ZarixSecuritySymbol, "A"}, {ZarixSecurityCode, "C"}});
    ASSERT_EQ(ParseWith(QuoteRequestInstrument_FC, "", 0, message.Fields()).hr, S_OK);
    Bstr name;
    FieldType type{};
    LONG position = 0;
    LONG length = 0;
    Variant value;
    ASSERT_EQ(message->GetFieldByID(SecurityAltID, name.Put(), &type, &position, &length, &value),
              S_OK);
    EXPECT_EQ(A(name.View()), "SecurityAltID ");

    // Read from a sink, the code is kept as a view; the name goes with it all the same.
    Collected collected({{ZarixSecuritySymbol, "A"}, {ZarixSecurityCode, "C"}});
    ASSERT_EQ(ParseWith(QuoteRequestInstrument_FC, "", 0, collected.fields).hr, S_OK);
    // Latest gives the sink's most recent field with that id, or nullptr when there is none; the
    // ASSERT guards the dereference below.
    const SinkField* alt = collected.sink.Latest(SecurityAltID);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(A(alt->name), "SecurityAltID ");
}

// Over the parse sink the instrument block passes its values on as the sink keeps them;
// handed over, the message holds what the block sets over a message object, values cut at
// a NUL included.
TEST_F(GroupConverters, InstrumentBlockOverTheParseSinkAsOverAMessage) {
    using namespace std::string_literals;
    // The "s" literals keep the embedded NULs, so the values reach the converter with characters
    // after the NUL.
    const Fields cases[] = {
        {{ZarixSecurityID, "AL\0PHA"s},
         {ZarixSecurityIDSource, "\08"s},
         {ZarixSecurityCode, "AL1"},
         {ZarixSecurityISIN, "GR\0X"s},
         {ZarixStrikePrice, "1\0"s},
         {ZarixVenueID, "\0"s}},
        {{ZarixSecuritySymbol, "FU\0T1"s}, {ZarixSecurityType, "FUT"}, {ZarixOptAttribute, "E"}},
    };
    // The block is parsed once straight over a message and once over a sink. The sink is then
    // handed over into an empty message. Both messages must hold the same slots.
    for (const Fields& given : cases) {
        Consumed direct = Build(given);
        Collected collected(given);
        ASSERT_EQ(ParseWith(SecurityGroups_FC, "", 0, direct.Fields()).hr, S_OK);
        ASSERT_EQ(ParseWith(SecurityGroups_FC, "", 0, collected.fields).hr, S_OK);
        Consumed handed = Build({});
        ASSERT_EQ(HandOver(collected.sink, handed.Get(), Reporter()), S_OK);
        EXPECT_EQ(Slots(handed.Fields()), Slots(direct.Fields())) << given.size();
    }
}

// Formatting reads the order attributes group into LiquidityProvision. Type "2" with "Y" gives "1"
// and with "N" gives "0"; any other value is copied as given. The type may follow its value. A
// type "2" entry is found even when another entry comes before it, and with only type "4" nothing
// is set. A count of two with one entry fails but has already set "1". A missing value or a count
// that is no number fails with nothing set. No group at all succeeds.
TEST_F(GroupConverters, OrderAttributesSetTheLiquidityProvision) {
    struct Case {
        Fields group;
        HRESULT hr;
        std::string_view liquidity;
    };
    const Case cases[] = {
        {{{NoOrderAttributes, "1"}, {OrderAttributeType, "2"}, {OrderAttributeValue, "Y"}},
         S_OK,
         "1"},
        {{{NoOrderAttributes, "1"}, {OrderAttributeType, "2"}, {OrderAttributeValue, "N"}},
         S_OK,
         "0"},
        {{{NoOrderAttributes, "1"}, {OrderAttributeValue, "Z"}, {OrderAttributeType, "2"}},
         S_OK,
         "Z"},
        {{{NoOrderAttributes, "2"},
          {OrderAttributeType, "1"},
          {OrderAttributeValue, "Y"},
          {OrderAttributeType, "2"},
          {OrderAttributeValue, "Y"}},
         S_OK,
         "1"},
        {{{NoOrderAttributes, "1"}, {OrderAttributeType, "4"}, {OrderAttributeValue, "Y"}},
         S_OK,
         "<absent>"},
        {{{NoOrderAttributes, "2"}, {OrderAttributeType, "2"}, {OrderAttributeValue, "Y"}},
         kBadFormat,
         "1"},
        {{{NoOrderAttributes, "1"}, {OrderAttributeType, "2"}}, kBadFormat, "<absent>"},
        {{{NoOrderAttributes, "one"}}, kBadFormat, "<absent>"},
        {{}, S_OK, "<absent>"},
    };
    for (const auto& c : cases) {
        Consumed order = Build(c.group);
        EXPECT_EQ(FormatWith(OrderAttributes_FC, "MB", 2, order.Fields()).hr, c.hr)
            << c.group.size();
        EXPECT_EQ(order.Value(LiquidityProvision), c.liquidity) << c.group.size();
    }
}

// The four-digit text is returned unchanged. When it names a waiver, it becomes a
// NoTrdRegPublications group, each reason paired with publication type "0". For example "0005"
// gives two entries, reasons "3" then "1". "0000" and "0128" add no group at all.
TEST_F(GroupConverters, WaiverIndicatorPublications) {
    struct Case {
        std::string_view text;
        std::optional<std::string> count; // none: no group at all
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {"0005", "2", {"3", "1"}}, {"0063", "6", {"3", "0", "1", "2", "5", "7"}},
        {"0261", "2", {"3", "1"}}, // kept in eight bits: 5
        {"0064", "0", {}},         // counts as a waiver but names no reason
        {"0000", {}, {}},          {"0128", {}, {}},
    };
    for (const auto& c : cases) {
        Fields expected;
        if (c.count)
            expected.emplace_back(NoTrdRegPublications, *c.count);
        for (const auto& reason : c.reasons) {
            expected.emplace_back(TrdRegPublicationType, "0");
            expected.emplace_back(TrdRegPublicationReason, reason);
        }
        // The report starts empty, so its whole field list must equal the expected group.
        Consumed report = Build({});
        const auto parsed = ParseWith(WaiverIndicator_FC, c.text, 4, report.Fields());
        EXPECT_EQ(parsed.hr, S_OK);
        EXPECT_EQ(parsed.text, c.text);
        EXPECT_EQ(FieldsOf(report.Get()), expected) << c.text;

        Collected collected({});
        EXPECT_EQ(ParseWith(WaiverIndicator_FC, c.text, 4, collected.fields).text, c.text);
        EXPECT_EQ(collected.Added(0), expected) << c.text << ", sink";
    }
}

// Formatting the depository text with XmlData present, value "10" and width 5 fails with
// E_INVALIDARG.
TEST_F(GroupConverters, DepositoryTextOnlyBehindLength) {
    Consumed message = Build({{XmlData, "0123456789"}});
    EXPECT_EQ(FormatWith(TPZMessage_FC, "10", 5, message.Fields()).hr, E_INVALIDARG);
}

// A text's code is read by its two characters' low bytes; the choice's layout is the
// layout of that code, and only the codes Parse reads get one.
TEST(ParseChoiceByCode, EveryPairOfCharacters) {
    // The twenty message kinds for which ChooseParse must return a choice; every other code must
    // get none.
    constexpr ExchangeMessageKind kParsed[] = {
        EXCHANGE_KIND_TB, EXCHANGE_KIND_TC, EXCHANGE_KIND_TD, EXCHANGE_KIND_TF, EXCHANGE_KIND_TR,
        EXCHANGE_KIND_TL, EXCHANGE_KIND_CA, EXCHANGE_KIND_CD, EXCHANGE_KIND_CC, EXCHANGE_KIND_TO,
        EXCHANGE_KIND_TS, EXCHANGE_KIND_TU, EXCHANGE_KIND_CS, EXCHANGE_KIND_TA, EXCHANGE_KIND_TJ,
        EXCHANGE_KIND_TP, EXCHANGE_KIND_TK, EXCHANGE_KIND_TN, EXCHANGE_KIND_TM, EXCHANGE_KIND_SR};
    const ExportFilter exports;
    // Only the first two characters change; the remaining 498 stay blank for every pair.
    std::u16string text(500, u' ');
    std::size_t chosen = 0;
    // Every pair is tried twice, once with a zero high byte and once with 0x41 in it, to show that
    // only the low bytes decide.
    for (const char16_t high : {u'\x0000', u'\x4100'}) {
        for (char16_t first = 0; first < 256; ++first) {
            for (char16_t second = 0; second < 256; ++second) {
                // A zero character stays zero rather than taking the high byte, so pairs holding a
                // NUL are tested as NULs.
                text[0] = first == 0 ? first : static_cast<char16_t>(high | first);
                text[1] = second == 0 ? second : static_cast<char16_t>(high | second);
                const ExchangeMessageKind kind = MessageKindOfText(text);
                const auto choice = ChooseParse(text, exports, false);
                const std::string code{static_cast<char>(first), static_cast<char>(second)};
                // A choice must exist exactly when the kind read from the text is one of kParsed.
                ASSERT_EQ(choice.has_value(), std::ranges::find(kParsed, kind) != std::end(kParsed))
                    << int(first) << "," << int(second);
                if (!choice)
                    continue;
                ++chosen;
                // The first slot of the chosen layout defaults to the two-character code built
                // from the low bytes.
                EXPECT_EQ(A(LayoutOf(choice->layout)[0].default_text), code);
            }
        }
    }
    // Each parsed kind is chosen once for each of the two high bytes, hence twice the size of
    // kParsed.
    EXPECT_EQ(chosen, 2 * std::size(kParsed));
    // Texts shorter than two characters, or with a NUL in either place, get no choice.
    for (const std::u16string_view cut : {u"", u"T", u"\0B", u"T\0"})
        EXPECT_FALSE(ChooseParse(cut, exports, false)) << A(cut);
}

} // namespace
} // namespace mvr::xc::testing
