// Parties and sides: the NoPartyIDs group both ways, the sides of a trade report and of a
// cross trade, the side character and the short-sell flag.
#include "components/codec-exchange/field_handover.h"
#include "components/codec-exchange/field_sink.h"
#include "components/codec-exchange/party_tables.h"
#include "converter_harness.h"

#include <string>
#include <vector>

namespace mvr::xc::testing {
namespace {

// Fixture for the party and side converters; its helpers read back what a converter appended to a
// built message.
class PartyConverters : public ConverterFixture {
protected:
    // The fields a converter added after the message's own.
    static Fields Added(const Consumed& message, std::size_t own) {
        // Fields come in message order, and the first `own` are the ones the test built. The min
        // keeps the start inside the list if the message holds fewer fields than that.
        Fields all = FieldsOf(message.Get());
        return Fields(all.begin() + static_cast<std::ptrdiff_t>(std::min(own, all.size())),
                      all.end());
    }

    // A Reporter over the fixture's config under "Orders", passed to HandOver when a sink's fields
    // are moved into a message.
    Reporter Reports() { return Reporter(ComPtr<IConfigAndReport>(config_.Get()), u"Orders"); }
};

// Formatting reads the NoPartyIDs group from the message and sets one field per party, chosen by
// role and checked against the table's source. Role 1 goes to the member, 36 the trader, 3 the
// client with source P, 4 the clearing firm, 122 investment decision and 12 execution within firm.
// 17, 37 and 39 go to the buy side's member, trader and account. Qualifier 22 becomes A, 23 L and
// 24 N, and a client with none gets X.
TEST_F(PartyConverters, FormatPlacesEachPartyByItsRole) {
    struct Case {
        const char* what;
        Fields group; // NoPartyIDs and its members
        HRESULT hr;
        Fields expected; // fields the converter sets, in order
    };
    // Among the refusals, role 3 fails with source D because its table row wants P. A count larger
    // than the parties that follow fails but keeps the parties already placed. The fields of one
    // party may come in any order after its PartyID.
    const Case cases[] = {
        {"member, trader and a client with qualifier 24",
         {{NoPartyIDs, "3"},
          {PartyID, "M001"},
          {PartyIDSource, "D"},
          {PartyRole, "1"},
          {PartyID, "TRD01"},
          {PartyIDSource, "D"},
          {PartyRole, "36"},
          {PartyID, "12345"},
          {PartyIDSource, "P"},
          {PartyRole, "3"},
          {PartyRoleQualifier, "24"}},
         S_OK,
         {{ZarixMemberId, "M001"},
          {ZarixTraderID, "TRD01"},
          {ZarixClientId, "12345"},
          {ZarixClientIdQualifier, "N"}}},
        {"the clearing member goes to 10025",
         {{NoPartyIDs, "1"}, {PartyID, "CLR1"}, {PartyIDSource, "D"}, {PartyRole, "4"}},
         S_OK,
         {{ZarixClearingFirm, "CLR1"}}},
        {"qualifiers 22 and 23, and a last party of three fields ending the message",
         {{NoPartyIDs, "3"},
          {PartyID, "77"},
          {PartyIDSource, "P"},
          {PartyRole, "122"},
          {PartyRoleQualifier, "22"},
          {PartyID, "88"},
          {PartyIDSource, "P"},
          {PartyRole, "12"},
          {PartyRoleQualifier, "23"},
          {PartyID, "99"},
          {PartyIDSource, "P"},
          {PartyRole, "3"}},
         S_OK,
         {{ZarixInvestmentDecisionId, "77"},
          {ZarixInvestmentDecisionIdQualifier, "A"},
          {ZarixExecutionWithinFirmId, "88"},
          {ZarixExecutionWithinFirmIdQualifier, "L"},
          {ZarixClientId, "99"},
          {ZarixClientIdQualifier, "X"}}},
        {"the roles of a cross trade's other side",
         {{NoPartyIDs, "3"},
          {PartyID, "B1"},
          {PartyIDSource, "D"},
          {PartyRole, "17"},
          {PartyID, "BT1"},
          {PartyIDSource, "D"},
          {PartyRole, "37"},
          {PartyID, "ACC"},
          {PartyIDSource, "D"},
          {PartyRole, "39"}},
         S_OK,
         {{BuyMemberId, "B1"}, {BuyTraderID, "BT1"}, {BuyCSDAccountId, "ACC"}}},
        {"a field after the group ends the last party",
         {{NoPartyIDs, "1"},
          {PartyID, "M1"},
          {PartyIDSource, "D"},
          {PartyRole, "1"},
          {ClOrdID, "X"}},
         S_OK,
         {{ZarixMemberId, "M1"}}},
        {"a second PartyID starts the next party",
         {{NoPartyIDs, "2"},
          {PartyID, "M1"},
          {PartyIDSource, "D"},
          {PartyRole, "1"},
          {PartyID, "T1"},
          {PartyRole, "36"},
          {PartyIDSource, "D"}},
         S_OK,
         {{ZarixMemberId, "M1"}, {ZarixTraderID, "T1"}}},
        {"role 3 with source D",
         {{NoPartyIDs, "1"}, {PartyID, "C"}, {PartyIDSource, "D"}, {PartyRole, "3"}},
         kBadFormat,
         {}},
        {"an unknown role",
         {{NoPartyIDs, "1"}, {PartyID, "C"}, {PartyIDSource, "D"}, {PartyRole, "99"}},
         kBadFormat,
         {}},
        {"no role", {{NoPartyIDs, "1"}, {PartyID, "C"}, {PartyIDSource, "D"}}, kBadFormat, {}},
        {"a role before its PartyID",
         {{NoPartyIDs, "1"}, {PartyRole, "1"}, {PartyID, "C"}},
         kBadFormat,
         {}},
        {"a role that is no number",
         {{NoPartyIDs, "1"}, {PartyID, "C"}, {PartyIDSource, "D"}, {PartyRole, "one"}},
         kBadFormat,
         {}},
        {"more parties named than follow",
         {{NoPartyIDs, "2"}, {PartyID, "M1"}, {PartyIDSource, "D"}, {PartyRole, "1"}},
         kBadFormat,
         {{ZarixMemberId, "M1"}}},
        {"no group", {{ClOrdID, "X"}}, S_OK, {}},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.group);
        // The converter's own text MB comes back unchanged in every case, refused ones too; the
        // parties travel only in the fields it adds.
        const auto result = FormatWith(PartyIDs_FC, "MB", 2, message.Fields());
        EXPECT_EQ(result.hr, c.hr) << c.what;
        EXPECT_EQ(result.text, "MB") << c.what;
        // Skipping the group's own fields leaves only the converter's additions, in the order they
        // were set.
        EXPECT_EQ(Added(message, c.group.size()), c.expected) << c.what;
        // The enumerator named like the clearing member is not the field the tables mean.
        EXPECT_EQ(message.Value(ClearingMemberID), "<absent>") << c.what;
    }
}

// Parsing does the reverse. Each party field present becomes PartyID, PartyIDSource and PartyRole
// in the parse table's order, not the message's: the client comes before the trader, and the
// clearing firm (role 4) before the contra trader (124). Qualifier A gives 22, N gives 24, X gives
// none and any other letter 23. With no party field nothing is added, not even NoPartyIDs.
TEST_F(PartyConverters, ParseEmitsPresentPartiesInTableOrder) {
    struct Case {
        const char* what;
        Fields fields;
        Fields group;
    };
    const Case cases[] = {
        {"member, trader and client with qualifier A",
         {{ZarixMemberId, "M1"},
          {ZarixTraderID, "T1"},
          {ZarixClientId, "C1"},
          {ZarixClientIdQualifier, "A"}},
         {{NoPartyIDs, "3"},
          {PartyID, "M1"},
          {PartyIDSource, "D"},
          {PartyRole, "1"},
          {PartyID, "C1"},
          {PartyIDSource, "P"},
          {PartyRole, "3"},
          {PartyRoleQualifier, "22"},
          {PartyID, "T1"},
          {PartyIDSource, "D"},
          {PartyRole, "36"}}},
        {"contra trader and the clearing member (10025)",
         {{ZarixContraTrader, "CT"}, {ZarixClearingFirm, "CL"}},
         {{NoPartyIDs, "2"},
          {PartyID, "CL"},
          {PartyIDSource, "D"},
          {PartyRole, "4"},
          {PartyID, "CT"},
          {PartyIDSource, "D"},
          {PartyRole, "124"}}},
        {"qualifiers X, N and any other character",
         {{ZarixClientId, "C"},
          {ZarixClientIdQualifier, "X"},
          {ZarixInvestmentDecisionId, "I"},
          {ZarixInvestmentDecisionIdQualifier, "N"},
          {ZarixExecutionWithinFirmId, "E"},
          {ZarixExecutionWithinFirmIdQualifier, "Q"}},
         {{NoPartyIDs, "3"},
          {PartyID, "C"},
          {PartyIDSource, "P"},
          {PartyRole, "3"},
          {PartyID, "E"},
          {PartyIDSource, "P"},
          {PartyRole, "12"},
          {PartyRoleQualifier, "23"},
          {PartyID, "I"},
          {PartyIDSource, "P"},
          {PartyRole, "122"},
          {PartyRoleQualifier, "24"}}},
        {"no party", {{ClOrdID, "X"}}, {}},
    };
    for (const auto& c : cases) {
        Consumed message = Build(c.fields);
        // An empty text of width 0: the group comes from the message's fields alone.
        EXPECT_EQ(ParseWith(PartyIDs_FC, "", 0, message.Fields()).hr, S_OK) << c.what;
        EXPECT_EQ(Added(message, c.fields.size()), c.group) << c.what;
    }
}

// Parse collects fields in a sink with no message below it, where the converters read and
// append without copies. Handed over, the outcome is the one over a message object: the
// same slots, values cut at a NUL, cleared fields taken as absent.
TEST_F(PartyConverters, OverTheParseSinkAsOverAMessage) {
    using namespace std::string_literals;
    // Steps are applied in order, so a later step can clear or replace what an earlier one set.
    struct Step {
        FieldID id;
        std::string value; // set; an empty value with `clear`: cleared instead
        bool clear = false;
    };
    struct Case {
        const char* what;
        ConverterChain converter;
        std::string_view input;
        std::vector<Step> steps;
    };
    const std::vector<Step> all_parties = {
        {ZarixMemberId, "M1"},
        {ZarixClientId, "C1"},
        {ZarixClientIdQualifier, "A"},
        {ZarixClearingFirm, "CL"},
        {ZarixExecutionWithinFirmId, "E"},
        {ZarixExecutionWithinFirmIdQualifier, "N"},
        {ZarixNonExecutingBrokerId, "NB"},
        {ZarixTraderID, "T1"},
        {ZarixContraBroker, "CB"},
        {ZarixContraTrader, "CT"},
        {ZarixInvestmentDecisionId, "I"},
        {ZarixInvestmentDecisionIdQualifier, "Q"},
    };
    // Enough fields before the parties that the group's own appends make the sink grow.
    std::vector<Step> crowded(115, Step{Text, "x"});
    crowded.insert(crowded.end(), all_parties.begin(), all_parties.end());
    // The "s" literals keep the embedded NUL inside the std::string, so the stored value really
    // holds it and both stores must stop at it. The last four cases run the side and flag
    // converters, which read and rewrite Side through the same stores.
    const Case cases[] = {
        {"every party, qualifiers A, N and another", PartyIDs_FC, "", all_parties},
        {"every party, the sink growing for the group", PartyIDs_FC, "", crowded},
        {"the parties of a cancel", CancelPartyIDs_FC, "", all_parties},
        {"ids cut at a NUL, one of them to nothing",
         PartyIDs_FC,
         "",
         {{ZarixMemberId, "M1\0X"s}, {ZarixTraderID, "\0T"s}, {ZarixContraTrader, "CT"}}},
        {"cleared parties and qualifiers, an empty qualifier and a party set again",
         PartyIDs_FC,
         "",
         {{ZarixMemberId, "M1"},
          {ZarixTraderID, "T1"},
          {ZarixTraderID, "", true},
          {ZarixClientId, "C"},
          {ZarixClientIdQualifier, "A"},
          {ZarixClientIdQualifier, "", true},
          {ZarixInvestmentDecisionId, "I"},
          {ZarixInvestmentDecisionIdQualifier, ""},
          {ZarixClearingFirm, "OLD"},
          {ZarixClearingFirm, "", true},
          {ZarixClearingFirm, "NEW"}}},
        {"no party", PartyIDs_FC, "", {{ClOrdID, "X"}}},
        {"a sell with the flag read before", Side_FC, "S", {{ShortSellFlag, "Y"}}},
        {"a side it does not map", Side_FC, "Q", {}},
        {"the flag corrects the side set before",
         ShortSellFlag_FC,
         "Y",
         {{ZarixSide, "2"}, {Side, "2"}}},
        {"a flag without a side", ShortSellFlag_FC, "N", {}},
    };
    for (const auto& c : cases) {
        Consumed direct = Build({});
        FieldSink sink;
        sink.Reset(APPLICATION_MESSAGE_TYPE);
        const MessageFields collected(sink);
        for (const Step& step : c.steps) {
            // Each step goes to both stores in the same order, so both hold the same fields before
            // the converter runs.
            for (const MessageFields& fields : {direct.Fields(), collected}) {
                if (step.clear)
                    ASSERT_EQ(fields.Clear(step.id), S_OK) << c.what;
                else
                    ASSERT_EQ(fields.Set(step.id, U(step.value)), S_OK) << c.what;
            }
        }
        // Only agreement between the two runs is checked, not a fixed result.
        const auto over_message = ParseWith(c.converter, c.input, 1, direct.Fields());
        const auto over_sink = ParseWith(c.converter, c.input, 1, collected);
        EXPECT_EQ(over_sink.hr, over_message.hr) << c.what;
        EXPECT_EQ(over_sink.text, over_message.text) << c.what;
        // The sink, including what the converter appended, is handed over into a fresh message.
        // Its slots must equal those of the message the converter worked on directly, so cleared
        // fields, NUL cuts and re-set values must come out the same.
        Consumed handed = Build({});
        ASSERT_EQ(HandOver(sink, handed.Get(), Reports()), S_OK) << c.what;
        EXPECT_EQ(Slots(handed.Fields()), Slots(direct.Fields())) << c.what;
    }
}

// For a cancel, client and trader come out in that order. The client gets no PartyRoleQualifier
// although ZarixClientIdQualifier is set, and ZarixExecutionWithinFirmId adds nothing here.
TEST_F(PartyConverters, CancelPartiesHaveNoQualifiers) {
    Consumed message = Build({{ZarixTraderID, "T1"},
                              {ZarixClientId, "C1"},
                              {ZarixClientIdQualifier, "A"},
                              {ZarixExecutionWithinFirmId, "E"}});
    EXPECT_EQ(ParseWith(CancelPartyIDs_FC, "", 0, message.Fields()).hr, S_OK);
    EXPECT_EQ(Added(message, 4), (Fields{{NoPartyIDs, "2"},
                                         {PartyID, "C1"},
                                         {PartyIDSource, "P"},
                                         {PartyRole, "3"},
                                         {PartyID, "T1"},
                                         {PartyIDSource, "D"},
                                         {PartyRole, "36"}}));
}

// A party formatted into its fields and parsed back from them is the same party, for
// every role and qualifier both tables know.
TEST_F(PartyConverters, RolesAndQualifiersComeBack) {
    // Each format-table row whose field is also in the parse table is tried with no qualifier, 22,
    // 23 and 24. The one-party group is formatted, the added fields become a reply, and parsing
    // that reply must rebuild the group.
    int checked = 0;
    for (const auto& target : kFormatRoles) {
        const auto source =
            std::find_if(kParseParties.begin(), kParseParties.end(),
                         [&](const auto& row) { return row.field == target.field; });
        if (source == kParseParties.end())
            continue; // a role of the other side of a cross trade
        for (const std::optional<std::string>& qualifier :
             {std::optional<std::string>{}, std::optional<std::string>{"22"},
              std::optional<std::string>{"23"}, std::optional<std::string>{"24"}}) {
            const std::string role = std::to_string(target.role);
            // The PartyID carries the role so each round's id differs; the source is the one the
            // table wants for that role.
            Fields group{{NoPartyIDs, "1"},
                         {PartyID, "P" + role},
                         {PartyIDSource, std::string(1, static_cast<char>(target.source))},
                         {PartyRole, role}};
            if (qualifier)
                group.emplace_back(PartyRoleQualifier, *qualifier);
            Consumed order = Build(group);
            ASSERT_EQ(FormatWith(PartyIDs_FC, "MB", 2, order.Fields()).hr, S_OK) << role;

            Consumed reply = Build(Added(order, group.size()));
            ASSERT_EQ(ParseWith(PartyIDs_FC, "", 0, reply.Fields()).hr, S_OK) << role;
            Fields expected = group;
            // A row with no qualifier field loses any qualifier on the way, so the expected group
            // drops its last field.
            const bool keeps_qualifier = target.qualifier_field != EndOfFields;
            if (qualifier && !keeps_qualifier)
                expected.pop_back();
            // Counting back from the end takes the last expected.size() fields, which are the ones
            // the parse appended after those built into the reply.
            const Fields got = Added(reply, FieldsOf(reply.Get()).size() - expected.size());
            EXPECT_EQ(got, expected) << role << " " << qualifier.value_or("none");
            ++checked;
        }
    }
    EXPECT_EQ(checked, 7 * 4); // roles 1, 3, 4, 12, 26, 36, 122
}

// Formatting writes B or S from the message's Side. 1 and R are buys, 2 and 5 sells, and R and 5
// also make the short-sell flag Y; an unknown side passes through with flag N. The flag converter
// ignores the value handed to it and reads Side, refusing when the message has none.
TEST_F(PartyConverters, SideAndShortSellFlag) {
    struct Format {
        std::optional<std::string_view> value;
        std::string_view side, flag;
    };
    const Format formats[] = {
        {"1", "B", "N"}, {"R", "B", "Y"}, {"2", "S", "N"}, {"5", "S", "Y"}, {"X", "X", "N"}};
    for (const auto& c : formats) {
        Consumed order = Build({{Side, std::string(*c.value)}});
        EXPECT_EQ(FormatWith(Side_FC, c.value, 1, order.Fields()).text, c.side) << *c.value;
        EXPECT_EQ(FormatWith(ShortSellFlag_FC, "N", 1, order.Fields()).text, c.flag) << *c.value;
    }
    Consumed no_side = Build({});
    EXPECT_EQ(FormatWith(ShortSellFlag_FC, "N", 1, no_side.Fields()).hr, kBadFormat);

    struct Parse {
        std::optional<std::string_view> flag_before; // ShortSellFlag read earlier
        std::string_view letter, side;
    };
    // A parsed letter sets Side: B is 1 and S is 2, and a ShortSellFlag of Y read earlier turns
    // them into R and 5, while N changes nothing. An unknown letter sets no Side and returns the
    // letter as it came.
    const Parse parses[] = {{{}, "B", "1"},  {{}, "S", "2"},  {"Y", "B", "R"},
                            {"Y", "S", "5"}, {"N", "S", "2"}, {{}, "Q", "<absent>"}};
    for (const auto& c : parses) {
        Fields fields;
        if (c.flag_before)
            fields.emplace_back(ShortSellFlag, *c.flag_before);
        Consumed reply = Build(fields);
        const auto parsed = ParseWith(Side_FC, c.letter, 1, reply.Fields());
        EXPECT_EQ(reply.Value(Side), c.side) << c.letter;
        EXPECT_EQ(parsed.text, c.side == "<absent>" ? c.letter : c.side) << c.letter;
    }

    struct Flag {
        std::string_view zarix_side, flag, side;
    };
    // The flag combines with the side already read into ZarixSide, where 1 and B both mean buy and
    // 2 and S sell. The resulting Side is returned as the converter's text.
    const Flag flags[] = {{"1", "Y", "R"}, {"B", "N", "1"}, {"2", "Y", "5"}, {"S", "N", "2"}};
    for (const auto& c : flags) {
        Consumed reply = Build({{ZarixSide, std::string(c.zarix_side)}});
        EXPECT_EQ(ParseWith(ShortSellFlag_FC, c.flag, 1, reply.Fields()).text, c.side);
        EXPECT_EQ(reply.Value(Side), c.side) << c.zarix_side << c.flag;
    }
}

// The side record sets Side before the flag is read; the flag's record corrects it in place,
// so a report reaches the client with one Side and not two.
TEST_F(PartyConverters, TheShortSellFlagReplacesTheSideAlreadySet) {
    // Y must turn the Side of 2 already in the message into 5, and N must leave 2.
    for (const auto& [flag, side] : {std::pair{"Y", "5"}, std::pair{"N", "2"}}) {
        Consumed reply = Build({{ZarixSide, "S"}, {Side, "2"}});
        EXPECT_EQ(ParseWith(ShortSellFlag_FC, flag, 1, reply.Fields()).text, side);
        LONG count = 0;
        ASSERT_EQ(reply.Get()->get_Count(&count), S_OK);
        int sides = 0;
        // Walking by position rather than looking up by id is what would reveal a second Side
        // appended after the first.
        for (LONG i = 0; i < count; ++i) {
            FieldID id{};
            Variant value;
            if (reply.Get()->GetValueByPosition(i, &id, &value) == S_OK && id == Side)
                ++sides;
        }
        EXPECT_EQ(sides, 1) << flag;
        EXPECT_EQ(reply.Value(Side), side) << flag;
    }
}

// Only a bid size gives Side B, only an offer size S, and both give a blank. The converter's own
// text MA passes through untouched.
TEST_F(PartyConverters, QuoteSideFollowsTheSizesGiven) {
    const std::tuple<Fields, std::string_view> cases[] = {
        {{{BidSize, "10"}}, "B"},
        {{{OfferSize, "10"}}, "S"},
        {{{BidSize, "10"}, {OfferSize, "10"}}, " "},
    };
    for (const auto& [fields, side] : cases) {
        Consumed quote = Build(fields);
        const auto result = FormatWith(QuoteSide_FC, "MA", 2, quote.Fields());
        EXPECT_EQ(result.text, "MA");
        EXPECT_EQ(quote.Value(Side), side);
    }
}

TEST_F(PartyConverters, TradeSideOfAReport) {
    Consumed report = Build({{ZarixSide, "B"},
                             {ShortSellFlag, "Y"},
                             {ZarixCSDAccountId, "ACC"},
                             {ZarixPositionEffect, "C"},
                             {ZarixMemberId, "M1"},
                             {ZarixContraBroker, "CB"},
                             {ZarixInvestmentDecisionId, "ID"},
                             {ZarixInvestmentDecisionIdQualifier, "A"},
                             {ZarixExecutionWithinFirmId, "EX"},
                             {ZarixExecutionWithinFirmIdQualifier, "N"}});
    // The ten built fields are followed by one NoSides group. It holds Side from ZarixSide and
    // ShortSellFlag (B with Y is R), then PositionEffect and Account when present, then the
    // parties, where qualifier N on the execution id becomes 24.
    const auto result = ParseWith(TradeSides_FC, "1A", 2, report.Fields());
    EXPECT_EQ(result.hr, S_OK);
    EXPECT_EQ(result.text, "1A");
    // 10075 has no row of its own here; 10077 keeps its source D.
    EXPECT_EQ(Added(report, 10), (Fields{{NoSides, "1"},
                                         {Side, "R"},
                                         {PositionEffect, "C"},
                                         {Account, "ACC"},
                                         {NoPartyIDs, "3"},
                                         {PartyID, "M1"},
                                         {PartyIDSource, "D"},
                                         {PartyRole, "1"},
                                         {PartyID, "EX"},
                                         {PartyIDSource, "D"},
                                         {PartyRole, "12"},
                                         {PartyRoleQualifier, "24"},
                                         {PartyID, "CB"},
                                         {PartyIDSource, "D"},
                                         {PartyRole, "17"}}));

    // Without account and position effect neither is set.
    Consumed bare = Build({{ZarixSide, "S"}, {ShortSellFlag, "N"}});
    EXPECT_EQ(ParseWith(TradeSides_FC, "1A", 2, bare.Fields()).hr, S_OK);
    EXPECT_EQ(Added(bare, 2), (Fields{{NoSides, "1"}, {Side, "2"}}));

    // Without either ZarixSide or ShortSellFlag the converter refuses with E_INVALIDARG.
    for (const Fields& missing : {Fields{{ZarixSide, "B"}}, Fields{{ShortSellFlag, "Y"}}}) {
        Consumed message = Build(missing);
        EXPECT_EQ(ParseWith(TradeSides_FC, "1A", 2, message.Fields()).hr, E_INVALIDARG);
    }
}

class CrossSides : public PartyConverters {
protected:
    // Puts a trade report in front of the given sides: both type fields are 0 and two sides are
    // declared, so each test lists only the sides.
    static Fields Trade(Fields sides) {
        Fields fields{{TradeReportTransType, "0"}, {TradeReportType, "0"}, {NoSides, "2"}};
        fields.insert(fields.end(), sides.begin(), sides.end());
        return fields;
    }
};

// Each side begins at Side and fills its own account, position effect, capacity and parties. A
// party whose role belongs to the other side, like contra member 17, lands on that side's fields.
// OrderOrigination 5 gives direct electronic access 1 and 0 gives 0. The sell side's Side 5 sets
// ShortSellFlag Y, and the buy side's 1 sets BuyToCoverFlag N.
TEST_F(CrossSides, SidesFillTheirOwnAndTheOtherSidesFields) {
    Consumed trade = Build(Trade({
        {Side, "1"},
        {Account, "BUYACC"},
        {PositionEffect, "C"},
        {OrderCapacity, "P"},
        {OrderOrigination, "5"},
        {NoPartyIDs, "2"},
        {PartyID, "BM"},
        {PartyIDSource, "D"},
        {PartyRole, "1"},
        {PartyID, "BT"},
        {PartyIDSource, "D"},
        {PartyRole, "36"},
        {Side, "5"},
        {Account, "SELLACC"},
        {OrderOrigination, "0"},
        {NoPartyIDs, "3"},
        {PartyID, "SM"},
        {PartyIDSource, "D"},
        {PartyRole, "1"},
        {PartyID, "CM"},
        {PartyIDSource, "D"},
        {PartyRole, "17"},
        {PartyID, "42"},
        {PartyIDSource, "P"},
        {PartyRole, "3"},
        {PartyRoleQualifier, "22"},
    }));
    const auto result = FormatWith(CrossSides_FC, "MI", 2, trade.Fields());
    EXPECT_EQ(result.hr, S_OK);
    EXPECT_EQ(result.text, "MI");
    const std::pair<FieldID, std::string_view> expected[] = {
        {TradeEditType, "N"},
        {BuyToCoverFlag, "N"},
        {ShortSellFlag, "Y"},
        {BuyCSDAccountId, "BUYACC"},
        {BuyPositionEffect, "C"},
        {BuyTradingCapacity, "P"},
        {BuyDirectElectronicAccess, "1"},
        {SellCSDAccountId, "SELLACC"},
        {SellDirectElectronicAccess, "0"},
        {SellMemberId, "SM"},
        {SellClientId, "42"},
        {SellClientIdQualifier, "A"},
        {BuyTraderID, "BT"},
        // The sell side's contra member is the buy side's member: the later one wins.
        {BuyMemberId, "CM"},
        // Member and trader of the message are those of the first side only.
        {MemberId, "BM"},
        {TraderID, "BT"},
    };
    // Each field is looked up by id, so the order in which the converter set them does not matter
    // here.
    for (const auto& [id, value] : expected)
        EXPECT_EQ(trade.Value(id), value) << id;
}

// TradeEditType follows TradeReportTransType and TradeReportType: 0/0 is N, 1/6 C, 2/2 A, 2/3 D
// and 2/6 C. A pair outside these, like 1/1, gives "?" without refusing.
TEST_F(CrossSides, TradeEditTypeAndRefusals) {
    const std::tuple<std::string, std::string, std::string_view> edits[] = {
        {"0", "0", "N"}, {"1", "6", "C"}, {"2", "2", "A"},
        {"2", "3", "D"}, {"2", "6", "C"}, {"1", "1", "?"},
    };
    for (const auto& [trans, report, edit] : edits) {
        Consumed trade = Build({{TradeReportTransType, trans}, {TradeReportType, report}});
        EXPECT_EQ(FormatWith(CrossSides_FC, "MI", 2, trade.Fields()).hr, S_OK);
        EXPECT_EQ(trade.Value(TradeEditType), edit) << trans << "/" << report;
    }

    struct Refused {
        const char* what;
        Fields sides;
    };
    // A side must start with Side, the sides must reach the NoSides count, and each party's role
    // must be in the cross table with its source; breaking any of these fails with kBadFormat.
    const Refused refused[] = {
        {"a side that does not begin with Side", {{Account, "A"}, {Side, "1"}}},
        {"fewer sides than the count", {{Side, "1"}}},
        {"a role outside the table",
         {{Side, "1"},
          {NoPartyIDs, "1"},
          {PartyID, "X"},
          {PartyIDSource, "D"},
          {PartyRole, "2"},
          {Side, "2"}}},
        {"a role with the wrong source",
         {{Side, "1"},
          {NoPartyIDs, "1"},
          {PartyID, "X"},
          {PartyIDSource, "P"},
          {PartyRole, "1"},
          {Side, "2"}}},
    };
    for (const auto& c : refused) {
        Consumed trade = Build(Trade(c.sides));
        EXPECT_EQ(FormatWith(CrossSides_FC, "MI", 2, trade.Fields()).hr, kBadFormat) << c.what;
    }

    // Without TradeReportTransType the converter still succeeds but sets no TradeEditType.
    Consumed no_type = Build({{NoSides, "1"}, {Account, "A"}});
    EXPECT_EQ(FormatWith(CrossSides_FC, "MI", 2, no_type.Fields()).hr, S_OK);
    EXPECT_EQ(no_type.Value(TradeEditType), "<absent>");
}

} // namespace
} // namespace mvr::xc::testing
