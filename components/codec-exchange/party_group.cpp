/*
 * Reads the NoPartyIDs group for the format side. SlotWalker steps through a message's slots by
 * position. ReadParty gathers one party's fields from the walker and gives back the first field
 * that belongs to no party. Number bounds any numeric text, for ReadParty and for ReadGroupCount.
 */
#include "components/codec-exchange/party_group.h"

#include "components/codec-exchange/decimal.h"
#include "components/codec-exchange/field_layout.h"

namespace mvr::xc {

namespace {

// A whole number of the message side, or nullopt.
std::optional<int> Number(const std::u16string& text) {
    // Read at scale 0 and kept only within ±1,000,000, so the cast to int cannot overflow.
    const auto value = ReadScaled(text, 0);
    if (!value || *value < -1'000'000 || *value > 1'000'000)
        return std::nullopt;
    return static_cast<int>(*value);
}

} // namespace

char16_t QualifierCharacter(int qualifier) {
    switch (qualifier) {
    case 22:
        return u'A';
    case 23:
        return u'L';
    case 24:
        return u'N';
    default:
        // Any other qualifier, kNoQualifier included, becomes 'X'.
        return u'X';
    }
}

HRESULT SlotWalker::Next(FieldID& id, std::u16string& value) {
    // `count_` is fixed when the walker is built, so slots added afterwards are not walked.
    if (position_ >= count_) {
        ++position_; // so that StepBack keeps the walker at the end
        return S_FALSE;
    }
    // The position advances even when the read fails.
    const HRESULT hr = message_.At(position_++, id, value);
    if (hr == S_FALSE) {
        id = EndOfFields; // a cleared slot: no member of anything
        return S_OK;
    }
    return hr;
}

HRESULT ReadParty(SlotWalker& walker, PartyMembers& party) {
    party = PartyMembers{};
    bool has_id = false;
    std::u16string value;
    // A repeated source, role or qualifier within the four reads overwrites the earlier value.
    for (int read = 0; read < 4; ++read) {
        FieldID id{};
        const HRESULT hr = walker.Next(id, value);
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE)
            return S_OK;
        if (id == PartyID) {
            if (has_id) {
                // A second PartyID starts the next party, so it is handed back.
                walker.StepBack();
                return S_OK;
            }
            has_id = true;
            party.id = value;
            continue;
        }
        if (id != PartyIDSource && id != PartyRole && id != PartyRoleQualifier) {
            walker.StepBack();
            return S_OK;
        }
        // A member field before any PartyID is a format error rather than the start of a party.
        if (!has_id)
            return kBadFormat;
        if (id == PartyIDSource) {
            // Only the first character of the source is kept; an empty source gives '\0', read as
            // none given.
            party.source = value.empty() ? u'\0' : value[0];
            continue;
        }
        const auto number = Number(value);
        if (!number)
            return kBadFormat;
        if (id == PartyRole)
            party.role = *number;
        else
            party.qualifier = *number;
    }
    return S_OK;
}

HRESULT ReadGroupCount(const std::u16string& text, int& count) {
    const auto number = Number(text);
    // Negative counts are refused; zero is accepted.
    if (!number || *number < 0)
        return kBadFormat;
    count = *number;
    return S_OK;
}

} // namespace mvr::xc
