/*
 * Derives, for each message layout, the widths in which Format writes values as plain text, and
 * serves them by FIX message type. Build walks a layout's records up to EndOfFields and keeps a
 * width for each record that is written as it stands or by one of the text-writing converters. It
 * adds entries for party roles and cross sides when some record's chain runs the party or
 * cross-side formatter. WidthsOf builds the table for every layout once, on first use, and
 * TextWidthsOf maps a message type through its kind to a layout.
 */
#include "components/codec-exchange/text_widths.h"

#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/message_choice.h"
#include "components/codec-exchange/party_tables.h"

#include <algorithm>

namespace mvr::xc {

namespace {

// One entry for each LayoutId from 0 through MJ, the index WidthsOf uses.
constexpr std::size_t kLayoutCount = static_cast<std::size_t>(LayoutId::MJ) + 1;

// A chain counts as single when its second slot neither parses nor formats; only the first slot is
// then examined.
bool Single(const ConverterChain& chain) {
    return !chain.slots[1].parses && !chain.slots[1].formats;
}

// Every slot is checked, not only the first, so a formatter later in a chain still counts.
bool Runs(const ConverterChain& chain, FormatFn format) {
    return std::ranges::any_of(chain.slots,
                               [&](const Converter& slot) { return slot.format == format; });
}

// The width Format writes the record's own value in, cut when longer: a record written as
// it stands, or by a converter that writes the value (or one it falls back to) as text. A
// converter that maps, computes or refuses the value has none.
std::optional<std::size_t> WrittenWidth(const FieldLayout& record) {
    const ConverterChain& chain = record.convert;
    const auto fixed = [&]() -> std::optional<std::size_t> {
        if (record.width <= 0)
            return std::nullopt;
        return static_cast<std::size_t>(record.width);
    };
    // A chain that does not format writes the record as it stands, in its layout width; a width of
    // 0 or less gives none.
    if (!chain.Formats())
        return fixed();
    if (!Single(chain))
        return std::nullopt;
    const FormatFn format = chain.slots[0].format;
    // Special instructions take the width of their own constant, not the record's width.
    if (format == conv::FormatSpecialInstructions)
        return static_cast<std::size_t>(conv::kSpecialInstructionsWidth);
    for (const FormatFn text : {conv::WriteLeft, conv::FormatCSDAccountId, conv::FormatZeroPadded,
                                conv::FormatStopSecurityID, conv::FormatExpirationDate}) {
        if (format == text)
            return fixed();
    }
    return std::nullopt;
}

std::optional<std::size_t> WidthOf(const TextWidths& widths, FieldID id) {
    const auto it = std::ranges::find(widths.fields, id, &TextWidth::id);
    return it == widths.fields.end() ? std::nullopt : std::optional(it->width);
}

// Either width alone is kept; with both, the smaller one is taken, so that one text fits both
// fields.
std::optional<std::size_t> Narrower(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (a && b)
        return std::min(*a, *b);
    return a ? a : b;
}

TextWidths Build(MessageLayout layout) {
    TextWidths widths;
    bool parties = false, cross = false;
    for (const FieldLayout& record : layout) {
        if (record.id == EndOfFields)
            break;
        // The party and cross flags are set before the message-type and unused records are
        // skipped, so those records still count for them.
        parties = parties || Runs(record.convert, conv::FormatPartyIDs);
        cross = cross || Runs(record.convert, conv::FormatCrossSides);
        if (record.id == ZarixMsgType || record.id == ZarixNotUsedTagId)
            continue;
        const auto width = WrittenWidth(record);
        if (!width)
            continue;
        widths.fields.push_back({record.id, *width});
        // With no account of its own, the record takes the first of these present.
        if (Single(record.convert) && record.convert.slots[0].format == conv::FormatCSDAccountId) {
            // ClientID and ClearingAccount take the account record's width, each with an unless
            // list naming the fields that are written in its place first.
            widths.fields.push_back({ClientID, *width, {record.id, EndOfFields}});
            widths.fields.push_back({ClearingAccount, *width, {record.id, ClientID}});
        }
    }
    if (parties) {
        for (const PartyTarget& target : kFormatRoles) {
            // A role whose target field has no width in this layout is left out; WidthOf uses the
            // first entry it finds for a field.
            if (const auto width = WidthOf(widths, target.field))
                widths.parties.push_back({target.role, *width});
        }
    }
    if (cross) {
        // A side's parties and account go to its own fields, the sell side's or the buy side's.
        for (const CrossTarget& target : kCrossRoles) {
            if (const auto width =
                    Narrower(WidthOf(widths, target.sell), WidthOf(widths, target.buy)))
                widths.parties.push_back({target.role, *width});
        }
        // Account takes the narrower of the sell and buy account widths, or whichever of them
        // exists.
        if (const auto width =
                Narrower(WidthOf(widths, SellCSDAccountId), WidthOf(widths, BuyCSDAccountId)))
            widths.fields.push_back({Account, *width});
    }
    return widths;
}

const TextWidths& WidthsOf(LayoutId id) {
    // Built once for every layout as a function-local static, whose initialisation C++ runs only
    // once; later calls only index it.
    static const auto table = [] {
        std::array<TextWidths, kLayoutCount> all;
        for (std::size_t i = 0; i < kLayoutCount; ++i)
            all[i] = Build(LayoutOf(static_cast<LayoutId>(i)));
        return all;
    }();
    return table[static_cast<std::size_t>(id)];
}

} // namespace

// The reference returned points into the static table, so it stays valid for the rest of the
// process.
const TextWidths& TextWidthsOf(std::u16string_view msg_type,
                               std::optional<std::u16string_view> exec_inst) {
    return WidthsOf(FormatLayoutOf(KindOfMsgType(msg_type, exec_inst)));
}

} // namespace mvr::xc
