#pragma once
// The FIX NoPartyIDs group as the format side reads it: members walked slot by slot
// after the group's count field, and the qualifier characters of the exchange.
#include "components/codec-exchange/message_fields.h"

#include <optional>
#include <string>
#include <string_view>

namespace mvr::xc {

// No PartyRoleQualifier given.
inline constexpr int kNoQualifier = 1000;

struct PartyMembers {
    std::u16string id;
    char16_t source = u'\0'; // '\0': none given
    std::optional<int> role;
    int qualifier = kNoQualifier;
};

// PartyRoleQualifier 22, 23, 24 as 'A', 'L', 'N'; anything else 'X'.
char16_t QualifierCharacter(int qualifier);
// The exchange's qualifier character as a PartyRoleQualifier: none for 'X' (or no
// character), "22" for 'A', "24" for 'N', "23" for any other. Inline: parsing a report
// looks up each qualifier it finds.
constexpr std::u16string_view QualifierValue(char16_t character) {
    switch (character) {
    case u'X':
    case u'\0':
        return {};
    case u'A':
        return u"22";
    case u'N':
        return u"24";
    default:
        return u"23";
    }
}

// Walks the slots of a message from a given position. A slot read past the last one, or
// a cleared one, counts as the end of the fields.
class SlotWalker {
public:
    SlotWalker(const MessageFields& message, LONG position)
        : message_(message), position_(position), count_(message.Count()) {}

    // S_OK with the next field; S_FALSE at the end of the fields; or the failure.
    HRESULT Next(FieldID& id, std::u16string& value);
    // Gives the field just read back, so that the next Next reads it again.
    void StepBack() { --position_; }
    bool AtEnd() const { return position_ >= count_; }

private:
    const MessageFields& message_;
    LONG position_;
    LONG count_;
};

// Reads one party: PartyID first, then its source, role and qualifier, at most four
// fields. A field that is no member of the party (or a second PartyID) ends it and is
// given back; the end of the fields ends it too. A source, role or qualifier before any
// PartyID, or a role or qualifier that is not a number, fails with 0x8007000B.
HRESULT ReadParty(SlotWalker& walker, PartyMembers& party);

// The count of a group's count field, in `count`; 0x8007000B when it is not a number.
HRESULT ReadGroupCount(const std::u16string& text, int& count);

} // namespace mvr::xc
