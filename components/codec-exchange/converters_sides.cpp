// Sides of a trade: the one side of a trade report read from the exchange, and the two
// sides of a cross trade written to it.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/party_group.h"
#include "components/codec-exchange/party_tables.h"
#include "components/codec-exchange/text_view.h"

#include <vector>

namespace mvr::xc {

namespace {

// The parties TradeSides_FC hands on, with the field of each one's qualifier.
constexpr std::array<std::pair<FieldID, FieldID>, 9> kTradeSideParties{{
    {ZarixMemberId, EndOfFields},
    {ZarixTraderID, EndOfFields},
    {ZarixClearingFirm, EndOfFields},
    {ZarixClientId, ZarixClientIdQualifier},
    {ZarixInvestmentDecisionId, ZarixInvestmentDecisionIdQualifier},
    {ZarixExecutionWithinFirmId, ZarixExecutionWithinFirmIdQualifier},
    {ZarixNonExecutingBrokerId, EndOfFields},
    {ZarixContraBroker, EndOfFields},
    {ZarixContraTrader, EndOfFields},
}};

// Walks kTradeSideRoles in order and returns the first row for the field; null means the party has
// no role, and BuildTradeSideParties then leaves it out of the group.
const SideRole* SideRoleOf(FieldID field) {
    for (const auto& row : kTradeSideRoles) {
        if (row.field == field)
            return &row;
    }
    return nullptr;
}

// Sets `id` as a member of the side unless the message lacks `from`; absent stays absent,
// and so does a blank (a client refuses a blank FIX code).
HRESULT CopyIfPresent(const MessageFields& message, FieldID from, FieldID id) {
    std::u16string value;
    const HRESULT hr = message.Get(from, value);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    // A value of only blanks counts as absent, but a value with text is set untrimmed.
    if (Trimmed(value).empty())
        return S_OK;
    return message.Set(id, value, {}, kGroupPosition);
}

// Moves `id`, which an earlier record set on the message, into the side: FIX puts it there.
HRESULT MoveIntoSide(const MessageFields& message, FieldID id) {
    std::u16string value;
    const HRESULT hr = message.Get(id, value);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    // Cleared before it is set again so that the message holds the value once, at the side's group
    // position, rather than both there and where the earlier record put it.
    if (const HRESULT cleared = message.Clear(id); FAILED(cleared))
        return cleared;
    return message.Set(id, value, {}, kGroupPosition);
}

// Looks up the exact pair of texts, so trans type "2" with report type "3" gives "D"; any pair not
// in the rows, such as "1" with "0", gives "?".
std::u16string_view TradeEditTypeOf(std::u16string_view trans_type,
                                    std::u16string_view report_type) {
    struct Row {
        std::u16string_view trans_type, report_type, edit_type;
    };
    constexpr Row kRows[] = {{u"0", u"0", u"N"},
                             {u"1", u"6", u"C"},
                             {u"2", u"2", u"A"},
                             {u"2", u"3", u"D"},
                             {u"2", u"6", u"C"}};
    for (const auto& row : kRows) {
        if (row.trans_type == trans_type && row.report_type == report_type)
            return row.edit_type;
    }
    return u"?";
}

// One side of a cross trade being written.
struct CrossSide {
    // True when the side's FIX Side is '2' or '5'; it picks the Sell fields over the Buy ones.
    bool sell;
    // True only for the side at index 0 of NoSides; only that side's parties set the message's own
    // MemberId and TraderID.
    bool first;

    FieldID Pick(FieldID sell_field, FieldID buy_field) const {
        return sell ? sell_field : buy_field;
    }
};

HRESULT SetChar(const MessageFields& message, FieldID id, char16_t c) {
    return message.Set(id, std::u16string_view(&c, 1));
}

HRESULT PlaceCrossParty(const MessageFields& message, const CrossSide& side,
                        const PartyMembers& party) {
    // A role with no target, or a source other than the target's, fails the whole format with
    // kBadFormat rather than dropping the party.
    const CrossTarget* target = FindTarget(kCrossRoles, party.role);
    if (!target || party.source != target->source)
        return kBadFormat;
    // A target marked other belongs to the opposite side: on a buy side (sell false) it flips sell
    // to true, so the party's id and qualifier go to the target's sell fields.
    const bool sell = target->other ? !side.sell : side.sell;
    const FieldID field = sell ? target->sell : target->buy;
    const FieldID qualifier_field = sell ? target->sell_qualifier : target->buy_qualifier;
    if (const HRESULT hr = message.Set(field, party.id); FAILED(hr))
        return hr;
    if (qualifier_field != EndOfFields) {
        if (const HRESULT hr =
                SetChar(message, qualifier_field, QualifierCharacter(party.qualifier));
            FAILED(hr))
            return hr;
    }
    // The message's own member and trader are those of its first side.
    if (side.first && party.role == 1)
        return message.Set(MemberId, party.id);
    if (side.first && party.role == 36)
        return message.Set(TraderID, party.id);
    return S_OK;
}

HRESULT ReadCrossParties(SlotWalker& walker, const MessageFields& message, const CrossSide& side,
                         const std::u16string& count_text) {
    // The count comes from the NoPartyIDs value; its members are read from the same walker, so
    // after the loop the walker stands just past this side's last party.
    int count = 0;
    if (const HRESULT hr = ReadGroupCount(count_text, count); FAILED(hr))
        return hr;
    for (int n = 0; n < count; ++n) {
        if (walker.AtEnd())
            return kBadFormat; // fewer parties than the count names
        PartyMembers party;
        if (const HRESULT hr = ReadParty(walker, party); FAILED(hr))
            return hr;
        if (const HRESULT hr = PlaceCrossParty(message, side, party); FAILED(hr))
            return hr;
    }
    return S_OK;
}

// The fields of one side after its Side field, up to the next Side, any field that is
// none of the side's, or the end of the fields.
HRESULT ReadCrossSide(SlotWalker& walker, const MessageFields& message, const CrossSide& side) {
    std::u16string value;
    // Each field after the side's Side is mapped into the side's Buy or Sell field; the end of the
    // fields (S_FALSE) ends the side with S_OK.
    for (;;) {
        FieldID id{};
        const HRESULT hr = walker.Next(id, value);
        if (hr != S_OK)
            return FAILED(hr) ? hr : S_OK;
        HRESULT set = S_OK;
        switch (id) {
        case Account:
            set = message.Set(side.Pick(SellCSDAccountId, BuyCSDAccountId), value);
            break;
        case PositionEffect:
            set = message.Set(side.Pick(SellPositionEffect, BuyPositionEffect), value);
            break;
        case OrderCapacity:
            // Kept as the FIX code: the layout's own record maps it to the exchange's digit.
            set = message.Set(side.Pick(SellTradingCapacity, BuyTradingCapacity), value);
            break;
        case OrderOrigination:
            // An OrderOrigination of "5" sets the flag to '1'; any other value, the empty one
            // included, sets '0'.
            set = SetChar(message, side.Pick(SellDirectElectronicAccess, BuyDirectElectronicAccess),
                          value == u"5" ? u'1' : u'0');
            break;
        case NoPartyIDs:
            set = ReadCrossParties(walker, message, side, value);
            break;
        default:
            // The field just read is returned to the walker so that FormatCrossSides' next Next
            // reads it as the following side's Side.
            walker.StepBack(); // the next side's Side, or no field of a side
            return S_OK;
        }
        if (FAILED(set))
            return set;
    }
}

} // namespace

// Keeps the parties in their given order, dropping those with no role row, so three parties with
// one unknown give NoPartyIDs "2" and two entries of PartyID, PartyIDSource and PartyRole, each
// with a PartyRoleQualifier only when QualifierValue gives a text.
HRESULT BuildTradeSideParties(std::span<const SideParty> parties, const MessageFields& message) {
    std::vector<std::pair<const SideParty*, const SideRole*>> known;
    for (const auto& party : parties) {
        if (const SideRole* row = SideRoleOf(party.id))
            known.emplace_back(&party, row);
    }
    if (known.empty())
        return S_OK;
    if (const HRESULT hr = message.Set(NoPartyIDs, Decimal(static_cast<std::int64_t>(known.size())),
                                       {}, kGroupPosition);
        FAILED(hr))
        return hr;
    for (const auto& [party, row] : known) {
        if (const HRESULT hr = message.Set(PartyID, party->value, {}, kGroupPosition); FAILED(hr))
            return hr;
        if (const HRESULT hr = message.Set(PartyIDSource, std::u16string_view(&row->source, 1), {},
                                           kGroupPosition);
            FAILED(hr))
            return hr;
        if (const HRESULT hr = message.Set(PartyRole, row->role, {}, kGroupPosition); FAILED(hr))
            return hr;
        const std::u16string_view qualifier = QualifierValue(party->qualifier);
        if (qualifier.empty())
            continue;
        if (const HRESULT hr = message.Set(PartyRoleQualifier, qualifier, {}, kGroupPosition);
            FAILED(hr))
            return hr;
    }
    return S_OK;
}

namespace conv {

HRESULT ParseTradeSides(ParseCall& call) {
    const MessageFields& message = call.message;
    if (const HRESULT hr = message.Set(NoSides, u"1", {}, kGroupPosition); FAILED(hr))
        return hr;
    std::u16string side;
    std::u16string flag;
    if (message.Get(ZarixSide, side) != S_OK || message.Get(ShortSellFlag, flag) != S_OK)
        return E_INVALIDARG;
    const bool flagged = CharAt(flag, 0) == u'Y';
    // Any side not starting with "B" is taken as a sell: "B" with flag "Y" gives "R", while "S"
    // with "N" gives "2".
    const std::u16string_view fix_side =
        side.starts_with(u"B") ? (flagged ? u"R" : u"1") : (flagged ? u"5" : u"2");
    if (const HRESULT hr = message.Set(Side, fix_side, {}, kGroupPosition); FAILED(hr))
        return hr;
    // The order of the trade is the side's order.
    if (const HRESULT hr = MoveIntoSide(message, OrderID); FAILED(hr))
        return hr;
    if (const HRESULT hr = CopyIfPresent(message, ZarixPositionEffect, PositionEffect); FAILED(hr))
        return hr;
    if (const HRESULT hr = CopyIfPresent(message, ZarixCSDAccountId, Account); FAILED(hr))
        return hr;

    std::vector<SideParty> parties;
    std::u16string value;
    for (const auto& [field, qualifier_field] : kTradeSideParties) {
        if (message.Get(field, value) != S_OK)
            continue;
        std::u16string qualifier;
        const bool has_qualifier =
            qualifier_field != EndOfFields && message.Get(qualifier_field, qualifier) == S_OK;
        // A party with no qualifier field, or whose qualifier is absent, is handed on with 'X'.
        parties.push_back({field, value, has_qualifier ? CharAt(qualifier, 0) : u'X'});
    }
    if (const HRESULT hr = BuildTradeSideParties(parties, message); FAILED(hr))
        return hr;
    // The record's own value is taken as the first two characters of its input.
    call.scratch.assign(Field(call.input, 2));
    return S_OK;
}

// The record's own text is written first; a message missing the trade report types, NoSides, or a
// readable count of at least one still succeeds with only that text written.
HRESULT FormatCrossSides(FormatCall& call) {
    if (const HRESULT hr = WriteLeft(call); FAILED(hr))
        return hr;
    const MessageFields& message = call.message;
    std::u16string trans_type;
    std::u16string report_type;
    if (message.Get(TradeReportTransType, trans_type) != S_OK ||
        message.Get(TradeReportType, report_type) != S_OK)
        return S_OK;
    // The edit type is derived here, before the sides are read, from the pair of report type
    // texts.
    message.Set(TradeEditType, TradeEditTypeOf(trans_type, report_type)); // result not needed

    LONG at = 0;
    std::u16string count_text;
    if (message.Find(NoSides, at, count_text) != S_OK)
        return S_OK;
    int count = 0;
    if (FAILED(ReadGroupCount(count_text, count)) || count < 1)
        return S_OK;
    // The walk starts at the field after the NoSides count, where the first side's Side is
    // expected.
    SlotWalker walker(message, at + 1);
    std::u16string value;
    for (int n = 0; n < count; ++n) {
        FieldID id{};
        const HRESULT hr = walker.Next(id, value);
        if (FAILED(hr))
            return hr;
        // Every side must open with Side; running out of fields before count sides have been read,
        // or meeting another field, is kBadFormat.
        if (hr == S_FALSE || id != Side)
            return kBadFormat;
        const char16_t letter = CharAt(value, 0);
        HRESULT flag = S_OK;
        // '1' and 'R' set BuyToCoverFlag ("N" and "Y"), '2' and '5' set ShortSellFlag ("N" and
        // "Y"); any other letter sets no flag but is still read as a buy side.
        if (letter == u'1')
            flag = message.Set(BuyToCoverFlag, u"N");
        else if (letter == u'2')
            flag = message.Set(ShortSellFlag, u"N");
        else if (letter == u'5')
            flag = message.Set(ShortSellFlag, u"Y");
        else if (letter == u'R')
            flag = message.Set(BuyToCoverFlag, u"Y");
        if (FAILED(flag))
            return flag;
        // Side '2' or '5' makes the side a sell, and only the side at n equal to 0 is first.
        const CrossSide side{letter == u'2' || letter == u'5', n == 0};
        if (const HRESULT read = ReadCrossSide(walker, message, side); FAILED(read))
            return read;
    }
    return S_OK;
}

} // namespace conv

} // namespace mvr::xc
