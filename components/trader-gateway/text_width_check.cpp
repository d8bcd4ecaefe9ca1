/*
 * Checks each field of a client message against the widths the exchange codec uses for its MsgType
 * and ExecInst. A PartyID is checked against its party role's width, and any field against its
 * tag's width unless a field named in that width's unless list holds a value. The first value that
 * is too long becomes a refusal.
 */
#include "components/trader-gateway/text_width_check.h"

#include "components/codec-exchange/text_widths.h"
#include "components/trader-gateway/field_values.h"
#include "components/trader-gateway/fix_text.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr::trader {
namespace {

// Only the first occurrence of the tag counts.
const std::u16string* FirstValue(std::span<const MessageField> fields, long tag) {
    const auto it = std::ranges::find(fields, tag, &MessageField::tag);
    return it == fields.end() ? nullptr : &it->value;
}

// An empty value is blank too, since find_first_not_of then gives npos.
bool Blank(std::u16string_view value) {
    return value.find_first_not_of(u' ') == std::u16string_view::npos;
}

// Whether a field written in `width`'s place holds a value, so that its own is not written.
bool Replaced(std::span<const MessageField> fields, const xc::TextWidth& width) {
    return std::ranges::any_of(width.unless, [&](FieldID id) {
        // An EndOfFields entry names no field and never counts as replacing.
        const std::u16string* value = id == EndOfFields ? nullptr : FirstValue(fields, id);
        return value && !Blank(*value);
    });
}

Refusal TooLong(long tag, std::size_t width) {
    return Refusal{static_cast<std::uint32_t>(tag),
                   text::FormatW(u"Value is longer than %u characters for tag <%d>.",
                                 static_cast<unsigned>(width), static_cast<int>(tag)),
                   kValueOutOfRange};
}

// The role (452) of the party whose PartyID is at `at`: the first one after it, before the
// next party.
std::optional<long> RoleOf(std::span<const MessageField> fields, std::size_t at) {
    // The scan stops at the next PartyID, so a party whose role comes after it, or never, has no
    // role.
    for (std::size_t i = at + 1; i < fields.size() && fields[i].tag != PartyID; ++i) {
        if (fields[i].tag == PartyRole)
            return LeadingNumber(fields[i].value);
    }
    return std::nullopt;
}

} // namespace

std::optional<Refusal> CheckTextWidths(std::span<const MessageField> fields) {
    const std::u16string* type = FirstValue(fields, msgType);
    // Without a MsgType there is no layout to check against, so nothing is refused.
    if (!type)
        return std::nullopt;
    const std::u16string* inst = FirstValue(fields, ExecInst);
    const auto& widths =
        xc::TextWidthsOf(*type, inst ? std::optional<std::u16string_view>(*inst) : std::nullopt);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const MessageField& field = fields[i];
        if (field.tag == PartyID) {
            const auto role = RoleOf(fields, i);
            const auto party = std::ranges::find_if(
                widths.parties, [&](const auto& p) { return role && p.role == *role; });
            if (party != widths.parties.end() && field.value.size() > party->width)
                return TooLong(field.tag, party->width);
        }
        // When several entries share a tag, the first one not replaced decides.
        const auto text = std::ranges::find_if(widths.fields, [&](const xc::TextWidth& w) {
            return w.id == field.tag && !Replaced(fields, w);
        });
        if (text != widths.fields.end() && field.value.size() > text->width)
            return TooLong(field.tag, text->width);
    }
    return std::nullopt;
}

} // namespace mvr::trader
