// Parties: the NoPartyIDs group to and from the member, trader, clearing and MiFID
// party fields; the side character and the short-sell flag.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/party_group.h"
#include "components/codec-exchange/party_tables.h"
#include "components/codec-exchange/text_view.h"

#include <array>
#include <forward_list>
#include <span>
#include <utility>

namespace mvr::xc {

namespace {

// The group's count: a table has fewer than ten rows, so it is one digit, a constant.
template <std::size_t N> std::u16string_view CountOf(std::size_t present) {
    static_assert(N < 10);
    constexpr std::u16string_view kDigits = u"0123456789";
    return {kDigits.data() + present, 1}; // present <= N: within the digits
}

// The field the sink holds for `kId`, or null when it has none or it was cleared. The id
// is a constant: its slot is found at compile time.
template <FieldID kId> const SinkField* LiveField(const FieldSink& sink) {
    const SinkField* field = sink.Latest(kId);
    return field && !field->cleared ? field : nullptr;
}

// The first character of field kId's value; '\0' when the field is absent, empty or
// unreadable. A value cut at a NUL starts with the same character, so over a parse sink
// the value is read as the sink holds it.
template <FieldID kId> char16_t FirstCharOf(const MessageFields& message) {
    if (const FieldSink* sink = OwnSink(message)) {
        const SinkField* field = LiveField<kId>(*sink);
        return field ? CharAt(field->value, 0) : u'\0';
    }
    std::u16string buffer;
    std::u16string_view value;
    return message.View(kId, buffer, value) == S_OK ? CharAt(value, 0) : u'\0';
}

// Appends row I's party of the group. The row is a constant, so its field ids and slots
// are too.
template <const auto& kTable, std::size_t I>
void AppendParty(const FieldSink& sink, FieldSink::Stretch& out, const SinkField* id) {
    constexpr const PartySource& row = kTable[I];
    if (!id)
        return;
    // The value as the sink holds it: whoever reads it, the message object included, cuts
    // it at a NUL as it would the cut copy.
    out.Append(PartyID, SlotOf(PartyID), id->value, {});
    out.Append(PartyIDSource, SlotOf(PartyIDSource), std::u16string_view(&row.source, 1), {});
    out.Append(PartyRole, SlotOf(PartyRole), row.role, {});
    if constexpr (row.qualifier_field != EndOfFields) {
        // The first character is the same whether or not the value is cut at a NUL.
        if (const SinkField* qualifier = LiveField<row.qualifier_field>(sink)) {
            if (const std::u16string_view value = QualifierValue(CharAt(qualifier->value, 0));
                !value.empty())
                out.Append(PartyRoleQualifier, SlotOf(PartyRoleQualifier), value, {});
        }
    }
}

// The group over a sink with nothing below it: every value read is the sink's own and
// lives as long as the fields, and sources, roles and qualifiers are the tables'
// constants, so the whole group is appended as views, in one stretch, none of which can be
// refused. The rows are walked at compile time (I: every row's index), so that each read
// and append names its slot directly.
template <const auto& kTable, std::size_t... I>
void EmitInSink(FieldSink& sink, std::index_sequence<I...>) {
    // The room is taken first: growing the sink moves its fields, and the ids below point
    // at them.
    FieldSink::Stretch out = sink.Appending(1 + 4 * sizeof...(I));
    // By row; null for a party absent.
    const std::array<const SinkField*, sizeof...(I)> ids{LiveField<kTable[I].field>(sink)...};
    const std::size_t count = (std::size_t{ids[I] != nullptr} + ...);
    if (count == 0)
        return;
    out.Append(NoPartyIDs, SlotOf(NoPartyIDs), CountOf<sizeof...(I)>(count), {});
    (AppendParty<kTable, I>(sink, out, ids[I]), ...);
}

static_assert(IsMessageFieldId(NoPartyIDs) && IsMessageFieldId(PartyID) &&
              IsMessageFieldId(PartyIDSource) && IsMessageFieldId(PartyRole) &&
              IsMessageFieldId(PartyRoleQualifier));

// Sets the group from the parties the table finds present, in table order.
template <const auto& kTable> HRESULT EmitParties(const MessageFields& message) {
    if (FieldSink* sink = OwnSink(message)) {
        EmitInSink<kTable>(*sink, std::make_index_sequence<kTable.size()>{});
        return S_OK;
    }
    constexpr std::size_t N = kTable.size();
    struct Present {
        const PartySource* row = nullptr;
        std::u16string_view id;
        std::u16string_view qualifier;
        bool lasting = false; // the id is the sink's own: appended without a copy
    };
    std::array<Present, N> found;
    std::u16string read;                    // a value read from a message object
    std::forward_list<std::u16string> kept; // such values, where the views can rely on them
    std::u16string qualifier_read;          // only looked at: the qualifier becomes a constant
    std::size_t count = 0;
    for (const auto& row : kTable) {
        Present& party = found[count];
        if (message.View(row.field, read, party.id) != S_OK)
            continue;
        party.lasting = MessageFields::Lasting(party.id, read);
        if (!party.lasting)
            party.id = kept.emplace_front(party.id);
        std::u16string_view character;
        if (row.qualifier_field != EndOfFields &&
            message.View(row.qualifier_field, qualifier_read, character) == S_OK)
            party.qualifier = QualifierValue(CharAt(character, 0));
        party.row = &row;
        ++count;
    }
    const std::span<const Present> present(found.data(), count);
    if (present.empty())
        return S_OK;
    if (const HRESULT hr =
            message.SetView(NoPartyIDs, CountOf<N>(present.size()), {}, kGroupPosition);
        FAILED(hr))
        return hr;
    // Sources, roles and qualifiers are the tables' constants: appended as views.
    HRESULT result = S_OK;
    for (const auto& party : present) {
        result = party.lasting ? message.SetView(PartyID, party.id, {}, kGroupPosition)
                               : message.Set(PartyID, party.id, {}, kGroupPosition);
        if (FAILED(result))
            return result;
        // The source is informative: a failure to store it does not stop the group.
        message.SetView(PartyIDSource, std::u16string_view(&party.row->source, 1), {},
                        kGroupPosition);
        if (result = message.SetView(PartyRole, party.row->role, {}, kGroupPosition);
            FAILED(result))
            return result;
        if (!party.qualifier.empty()) {
            if (result = message.SetView(PartyRoleQualifier, party.qualifier, {}, kGroupPosition);
                FAILED(result))
                return result;
        }
    }
    return result;
}

// The FIX side of an exchange side ('B' or '1' buys, 'S' or '2' sells) with or without
// the short-sell flag; empty for any other character.
std::u16string_view FixSide(char16_t side, bool flagged) {
    switch (side) {
    case u'1':
    case u'B':
        return flagged ? u"R" : u"1";
    case u'2':
    case u'S':
        return flagged ? u"5" : u"2";
    default:
        return {};
    }
}

} // namespace

namespace conv {

HRESULT ParsePartyIDs(ParseCall& call) {
    return EmitParties<kParseParties>(call.message);
}

HRESULT ParseCancelPartyIDs(ParseCall& call) {
    return EmitParties<kCancelParties>(call.message);
}

HRESULT FormatPartyIDs(FormatCall& call) {
    if (const HRESULT hr = WriteLeft(call); FAILED(hr))
        return hr;
    LONG at = 0;
    std::u16string count_text;
    if (const HRESULT hr = call.message.Find(NoPartyIDs, at, count_text); hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    int count = 0;
    if (const HRESULT hr = ReadGroupCount(count_text, count); FAILED(hr))
        return hr;
    SlotWalker walker(call.message, at + 1);
    HRESULT result = S_OK;
    for (int n = 0; n < count; ++n) {
        // The group names more parties than follow it.
        if (walker.AtEnd())
            return kBadFormat;
        PartyMembers party;
        if (result = ReadParty(walker, party); FAILED(result))
            return result;
        const PartyTarget* target = FindTarget(kFormatRoles, party.role);
        if (!target || party.source != target->source)
            return kBadFormat;
        if (result = call.message.Set(target->field, party.id); FAILED(result))
            return result;
        if (target->qualifier_field != EndOfFields) {
            const char16_t qualifier = QualifierCharacter(party.qualifier);
            if (result =
                    call.message.Set(target->qualifier_field, std::u16string_view(&qualifier, 1));
                FAILED(result))
                return result;
        }
    }
    return result;
}

HRESULT FormatQuoteSide(FormatCall& call) {
    std::u16string ignored;
    std::u16string_view side = u" ";
    HRESULT hr = call.message.Get(OfferSize, ignored);
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE) {
        side = u"B";
    } else {
        hr = call.message.Get(BidSize, ignored);
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE)
            side = u"S";
    }
    if (hr = call.message.Set(Side, side); FAILED(hr))
        return hr;
    return WriteLeft(call);
}

HRESULT FormatSide(FormatCall& call) {
    const std::u16string_view value = call.input.value_or(std::u16string_view());
    switch (CharAt(value, 0)) {
    case u'1':
    case u'R':
        return call.out.PutLeft(u"B", call.width);
    case u'2':
    case u'5':
        return call.out.PutLeft(u"S", call.width);
    default:
        return call.out.PutLeft(value.substr(0, 1), call.width);
    }
}

HRESULT ParseSide(ParseCall& call) {
    const char16_t letter = CharAt(call.input, 0);
    if (letter != u'B' && letter != u'S')
        return Copy(call); // a side it does not map keeps its own character
    // The FIX side is a constant: the record and Side both keep it without a copy.
    const std::u16string_view side =
        FixSide(letter, FirstCharOf<ShortSellFlag>(call.message) == u'Y');
    SetLasting(call, side);
    // Where the record is Side itself, its value is the message's one Side: setting Side as
    // well would give the client the tag twice.
    if (call.id == Side)
        return S_OK;
    return call.message.SetView(Side, side, {});
}

HRESULT FormatShortSellFlag(FormatCall& call) {
    std::u16string side;
    const HRESULT hr = call.message.Get(Side, side);
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE)
        return kBadFormat;
    const bool flagged = side == u"5" || side == u"R";
    return call.out.PutLeft(flagged ? u"Y" : u"N", call.width);
}

HRESULT ParseShortSellFlag(ParseCall& call) {
    // No side read, or one it does not map: the flag keeps its own character.
    const std::u16string_view side =
        FixSide(FirstCharOf<ZarixSide>(call.message), CharAt(call.input, 0) == u'Y');
    if (side.empty())
        return Copy(call);
    SetLasting(call, side);
    // The side record before this one set Side without the flag; this corrects that value
    // rather than adding a second Side the client would refuse.
    if (FieldSink* sink = OwnSink(call.message)) {
        if (SinkField* before = sink->Latest(Side))
            before->cleared = true;
        sink->AppendView(Side, side);
        return S_OK;
    }
    if (const HRESULT hr = call.message.Clear(Side); FAILED(hr))
        return hr;
    return call.message.SetView(Side, side, {});
}

} // namespace conv

} // namespace mvr::xc
