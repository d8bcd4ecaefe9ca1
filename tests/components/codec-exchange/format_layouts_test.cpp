// The layouts sent to the exchange, formatted by the codec loaded by class id.
#include "codec_fixture.h"
#include "components/codec-exchange/layouts.h"
#include "components/codec-exchange/text_widths.h"
#include "platform/text/convert.h"

#include <fstream>
#include <set>
#include <sstream>

namespace mvr::xc::testing {
namespace {

// An empty subclass, so each test below runs on a fresh CodecFixture under its own suite name.
class FormatLayouts : public CodecFixture {};

// Every plain record of every layout gets a value of its own, filling its width; each
// value must stand where the widths before it put it.
TEST_F(FormatLayouts, EveryPlainRecordStandsWhereTheWidthsPutIt) {
    // Each filled record takes the next character as its fill, so neighbouring values never look
    // alike and a value moved into its neighbour's place fails the comparison. The 62 characters
    // allow at most 62 filled records per layout, and the ASSERT_LT below stops the test before
    // that is passed.
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each layout id is paired with the code that is set as ZarixMsgType and printed with every
    // failure of that layout.
    const std::pair<LayoutId, std::string> layouts[] = {
        {LayoutId::MB, "MB"}, {LayoutId::MC, "MC"}, {LayoutId::MD, "MD"},
        {LayoutId::MA, "MA"}, {LayoutId::ME, "ME"}, {LayoutId::MI, "MI"},
        {LayoutId::MJ, "MJ"}, {LayoutId::MS, "MS"}, {LayoutId::TJ, "TJ"},
    };
    for (const auto& [id, code] : layouts) {
        const MessageLayout layout = LayoutOf(id);
        // An empty layout would pass every check below with nothing compared, so it stops the
        // test.
        ASSERT_FALSE(layout.empty()) << code;
        // What converters of the layout need to run at all.
        Fields fields{{ZarixMsgType, code}, {OrdType, "7"}, {Side, "1"}, {XmlData, ""}};
        // Counts the records of each field id. When two records share an id, one message field
        // would reach both of them, so neither can be given a value of its own.
        std::multiset<FieldID> ids;
        for (const auto& record : layout)
            ids.insert(record.id);
        // Keyed by record index rather than by id, so the second loop finds a record's value while
        // walking the same indices.
        std::map<std::size_t, std::string> values; // by record index
        std::size_t next = 0;
        for (std::size_t i = 0; i < layout.size(); ++i) {
            const FieldLayout& record = layout[i];
            // Only plain records are filled. A width of zero or less takes no characters, a
            // formatting converter may rewrite the value, and a shared id would put the same field
            // into two records.
            if (record.width <= 0 || record.convert.Formats() || ids.count(record.id) > 1)
                continue;
            ASSERT_LT(next, kAlphabet.size());
            // For example, the third filled record of width 4 gets "CCCC", a run exactly as wide
            // as the record.
            values[i] = std::string(static_cast<std::size_t>(record.width), kAlphabet[next++]);
            fields.emplace_back(record.id, values[i]);
        }
        Consumed message = Build(fields);
        const auto [hr, text] = Format(message.Get());
        // A layout whose converters need a field not given here fails at this point, named by its
        // code.
        ASSERT_EQ(hr, S_OK) << code;
        // at is the offset that the widths before a record add up to. Every record that is not
        // kSkipped advances it, filled or not, so a filled value is compared exactly where the
        // layout puts it; a record of width zero adds nothing.
        std::size_t at = 0;
        for (std::size_t i = 0; i < layout.size(); ++i) {
            if (layout[i].width == kSkipped)
                continue;
            if (const auto value = values.find(i); value != values.end()) {
                EXPECT_EQ(text.substr(at, value->second.size()), value->second)
                    << code << " " << A(layout[i].name);
            }
            at += static_cast<std::size_t>(layout[i].width);
        }
        // The text is exactly as long as all the widths together, so no record widened or
        // shortened it.
        EXPECT_EQ(text.size(), at) << code;
        // Six or more filled records per layout keep the test from passing on a layout with hardly
        // any plain records.
        EXPECT_GT(values.size(), 5u) << code;
    }
}

// The widths given for the values written as text are those Format carries: a value of
// that length is written whole, and one character more either loses its last character to
// the next field or, in the last field, makes the text longer than the layout's.
TEST_F(FormatLayouts, TextWidthsAreThoseFormatCarries) {
    // These are the message types whose widths are checked, each with an optional ExecInst. G
    // appears twice because, with ExecInst S, it is looked up with its own widths.
    const std::pair<const char*, const char*> kinds[] = {
        {"D", nullptr}, {"F", nullptr}, {"G", nullptr}, {"G", "S"},     {"AE", nullptr},
        {"S", nullptr}, {"Z", nullptr}, {"R", nullptr}, {"DE", nullptr}};
    // Builds one message of the given type, with ExecInst when given and the field under test
    // filled with length '~' characters, then formats it. The '~' run is searched for anywhere in
    // the text, so its offset does not matter.
    const auto format = [&](const char* type, const char* inst, FieldID id, std::size_t length) {
        Fields fields{{msgType, type}, {OrdType, "7"}, {Side, "1"}, {XmlData, ""}};
        if (inst)
            fields.emplace_back(ExecInst, inst);
        fields.emplace_back(id, std::string(length, '~'));
        Consumed message = Build(fields);
        return Format(message.Get());
    };
    for (const auto& [type, inst] : kinds) {
        const std::u16string wide_type = text::Widen(type);
        // The optional view passed to TextWidthsOf refers to wide_inst, which lives to the end of
        // the loop body.
        const std::u16string wide_inst = inst ? text::Widen(inst) : u"";
        const TextWidths& widths = TextWidthsOf(
            wide_type, inst ? std::optional<std::u16string_view>(wide_inst) : std::nullopt);
        EXPECT_FALSE(widths.fields.empty()) << type;
        for (const TextWidth& width : widths.fields) {
            // A side's account reaches its field only from within the trade's sides.
            if (std::string(type) == "AE" && width.id == Account)
                continue;
            // First comes a value exactly as wide as its width: the whole run must appear in the
            // text.
            const auto [fits_hr, fits] = format(type, inst, width.id, width.width);
            ASSERT_EQ(fits_hr, S_OK) << type << " " << width.id;
            EXPECT_NE(fits.find(std::string(width.width, '~')), std::string::npos)
                << type << " " << width.id << ": " << fits;
            // Then comes a value one character wider. The message is otherwise the same, so
            // fits.size() is the length the layout sets, and a run that still appears whole is
            // accepted only when the text grew past that length.
            const auto [over_hr, over] = format(type, inst, width.id, width.width + 1);
            ASSERT_EQ(over_hr, S_OK) << type << " " << width.id;
            EXPECT_TRUE(over.find(std::string(width.width + 1, '~')) == std::string::npos ||
                        over.size() > fits.size())
                << type << " " << width.id << ": " << over;
        }
    }
}

// The fixture was written out by hand, field by field: member M001 and trader TRD01 from
// the parties, side B, price 12.5 as 000125000, the quantity 1500 also as the disclosed
// and auto-disclosed volume, lifetime DNL (limit, day), client 12345 zero-padded with
// qualifier N (24), liquidity provision 1 from the order attributes, and the 120-character
// special instructions behind the 253 fixed characters.
TEST_F(FormatLayouts, OrderWithPartiesLifetimeAndSpecialInstructionsMatchesTheGolden) {
    // The golden text is the first line of the file. getline drops its line break, so a trailing
    // newline in the file does not count.
    std::ifstream file(std::string(XCODEC_FIXTURE_DIR) + "/mb_order.txt");
    ASSERT_TRUE(file);
    std::string golden;
    std::getline(file, golden);

    // NoPartyIDs 3 counts the three ID/Source/Role entries that follow, and the qualifier belongs
    // to the last of them. NoOrderAttributes 1 counts the single type/value pair.
    Consumed order = Build({
        {msgType, "D"},
        {ClOrdID, "ORD-0001"},
        {Side, "1"},
        {SecurityID, "ALPHA"},
        {Currency, "EUR"},
        {Price, "12.5"},
        {OrderQty, "1500"},
        {OrdType, "7"},
        {TimeInForce, "0"},
        {Account, "ACC1"},
        {Text, "first order"},
        {NoPartyIDs, "3"},
        {PartyID, "M001"},
        {PartyIDSource, "D"},
        {PartyRole, "1"},
        {PartyID, "TRD01"},
        {PartyIDSource, "D"},
        {PartyRole, "36"},
        {PartyID, "12345"},
        {PartyIDSource, "P"},
        {PartyRole, "3"},
        {PartyRoleQualifier, "24"},
        {NoOrderAttributes, "1"},
        {OrderAttributeType, "2"},
        {OrderAttributeValue, "Y"},
        {SpecialInstructions, "HOLD"},
    });
    const auto [hr, text] = Format(order.Get());
    ASSERT_EQ(hr, S_OK);
    // The whole text is compared, so a field one place off or a wrong padding anywhere fails.
    EXPECT_EQ(text, golden);
}

// A written text has 43 characters before a five-character length field, the depository text from
// offset 48, and then a five-character checksum. That is 53 fixed characters, so length 10 gives
// 63 and length 100 gives 153. Length 4 cuts "<doc>1234<" to "<doc>", giving 57.
TEST_F(FormatLayouts, DepositoryTextFollowsItsLength) {
    struct Case {
        const char* what;
        std::optional<std::string> length;
        std::optional<std::string> depository;
        HRESULT hr;
        std::size_t size;
    };
    const std::string hundred(100, 'x');
    const Case cases[] = {
        {"length 10", "10", "<doc>1234<", S_OK, 63},
        {"length 100", "100", hundred, S_OK, 153},
        {"a longer text is cut at its length", "4", "<doc>1234<", S_OK, 57},
        {"a text shorter than its length", "20", "<doc>", E_INVALIDARG, 0},
        {"no depository text", "0", {}, kBadFormat, 0},
        {"a length that is no number", "ten", "<doc>", E_INVALIDARG, 0},
        {"a negative length", "-1", "<doc>", E_INVALIDARG, 0},
        {"a length wider than its field", "0000010", "<doc>12345", E_INVALIDARG, 0},
        {"a length past the cap", "40000", std::string(40000, 'y'), E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        Fields fields{{msgType, "DE"}, {TPZ_CRC, "CRC01"}};
        if (c.length)
            fields.emplace_back(XmlDataLen, *c.length);
        if (c.depository)
            fields.emplace_back(XmlData, *c.depository);
        Consumed message = Build(fields);
        // The count is taken before formatting, so a refused case must add exactly one report.
        const std::size_t reports = Reported().size();
        const auto [hr, text] = Format(message.Get());
        EXPECT_EQ(hr, c.hr) << c.what;
        // A refused message leaves no text to check, so only the added report is counted.
        if (FAILED(c.hr)) {
            EXPECT_EQ(Reported().size(), reports + 1) << c.what;
            continue;
        }
        ASSERT_EQ(text.size(), c.size) << c.what;
        // n is the number of depository characters written, for example 63 - 53 = 10.
        const std::size_t n = c.size - 53;
        // The length is written left-aligned in five characters, so "10" becomes "10   ".
        // "0000010" would need seven characters and is refused above.
        EXPECT_EQ(text.substr(43, 5), (*c.length + "     ").substr(0, 5)) << c.what;
        EXPECT_EQ(text.substr(48, n), c.depository->substr(0, n)) << c.what;
        // The checksum follows the written text directly and ends the text.
        EXPECT_EQ(text.substr(48 + n), "CRC01") << c.what;
    }
}

// Side 1 carries capacity R and side 2 carries capacity P. Each code must land at its own side's
// offset in the 258-character text, so taking one side's capacity for the other shows as swapped
// characters.
TEST_F(FormatLayouts, CrossTradeCapacityIsMappedOnce) {
    Consumed trade = Build({{msgType, "AE"},
                            {TradeReportTransType, "0"},
                            {TradeReportType, "0"},
                            {NoSides, "2"},
                            {Side, "1"},
                            {OrderCapacity, "R"},
                            {Side, "2"},
                            {OrderCapacity, "P"}});
    const auto [hr, text] = Format(trade.Get());
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(text.size(), 258u);
    EXPECT_EQ(text[154], '1'); // sell side: P
    EXPECT_EQ(text[226], '2'); // buy side: R
    EXPECT_EQ(text[231], 'N'); // trade edit type
}

// Each case leaves out or misshapes one input. The whole message is refused with kBadFormat and
// exactly one report, and no text is checked.
TEST_F(FormatLayouts, RefusalsStopTheWholeMessage) {
    struct Case {
        const char* what;
        Fields fields;
        HRESULT hr;
    };
    const Case cases[] = {
        {"a party of the wrong source",
         {{msgType, "D"},
          {OrdType, "7"},
          {Side, "1"},
          {NoPartyIDs, "1"},
          {PartyID, "C"},
          {PartyIDSource, "D"},
          {PartyRole, "3"}},
         kBadFormat},
        {"a quote cancel of two entries", {{msgType, "Z"}, {NoQuoteEntries, "2"}}, kBadFormat},
        {"an order without a side for the short-sell flag",
         {{msgType, "D"}, {OrdType, "7"}},
         kBadFormat},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        const std::size_t reports = Reported().size();
        // Only the HRESULT of the returned pair is read.
        EXPECT_EQ(Format(message.Get()).first, c.hr) << c.what;
        EXPECT_EQ(Reported().size(), reports + 1) << c.what;
    }
}

TEST_F(FormatLayouts, QuoteRequestConfirmationIsWrittenWhenNamed) {
    // Only ZarixMsgType names the layout, with no FIX message type, and the side is given as
    // ZarixSide.
    Consumed message = Build({{ZarixMsgType, "TJ"}, {ZarixSide, "2"}, {QuoteReqID, "QR1"}});
    const auto [hr, text] = Format(message.Get());
    ASSERT_EQ(hr, S_OK);
    // The checks read the layout code at the start, a zero-filled three-character field at 22, and
    // 'S' at 29 for ZarixSide 2.
    ASSERT_EQ(text.size(), 98u);
    EXPECT_EQ(text.substr(0, 2), "TJ");
    EXPECT_EQ(text.substr(22, 3), "000");
    EXPECT_EQ(text[29], 'S');
}

} // namespace
} // namespace mvr::xc::testing
