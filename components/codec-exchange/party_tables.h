#pragma once
// The party tables: which field holds which party. The fields are named by their
// numbers' enumerators; the clearing member is 10025 (ZarixClearingFirm) throughout.
#include "interfaces/field_id.h"

#include <array>
#include <optional>
#include <string_view>

namespace mvr::xc {

// Parse side: a field present becomes a party with this role and source, and the
// qualifier of `qualifier_field` (EndOfFields: none).
struct PartySource {
    FieldID field;
    std::u16string_view role;
    char16_t source;
    FieldID qualifier_field;
};

// Format side: a party of `role` must have `source`; its PartyID goes to `field`, its
// qualifier character to `qualifier_field` (EndOfFields: none).
struct PartyTarget {
    int role;
    char16_t source;
    FieldID field;
    FieldID qualifier_field;
};

// In the order the parties are emitted.
inline constexpr std::array kParseParties{
    PartySource{ZarixMemberId, u"1", u'D', EndOfFields},
    PartySource{ZarixClientId, u"3", u'P', ZarixClientIdQualifier},
    PartySource{ZarixClearingFirm, u"4", u'D', EndOfFields},
    PartySource{ZarixExecutionWithinFirmId, u"12", u'P', ZarixExecutionWithinFirmIdQualifier},
    PartySource{ZarixNonExecutingBrokerId, u"26", u'P', EndOfFields},
    PartySource{ZarixTraderID, u"36", u'D', EndOfFields},
    PartySource{ZarixContraBroker, u"17", u'D', EndOfFields},
    PartySource{ZarixContraTrader, u"124", u'D', EndOfFields},
    PartySource{ZarixInvestmentDecisionId, u"122", u'P', ZarixInvestmentDecisionIdQualifier},
};

// The parties of a cancel: no qualifiers.
inline constexpr std::array kCancelParties{
    PartySource{ZarixMemberId, u"1", u'D', EndOfFields},
    PartySource{ZarixClientId, u"3", u'P', EndOfFields},
    PartySource{ZarixClearingFirm, u"4", u'D', EndOfFields},
    PartySource{ZarixTraderID, u"36", u'D', EndOfFields},
};

inline constexpr std::array kFormatRoles{
    PartyTarget{1, u'D', ZarixMemberId, EndOfFields},
    PartyTarget{3, u'P', ZarixClientId, ZarixClientIdQualifier},
    PartyTarget{4, u'D', ZarixClearingFirm, EndOfFields},
    PartyTarget{12, u'P', ZarixExecutionWithinFirmId, ZarixExecutionWithinFirmIdQualifier},
    PartyTarget{17, u'D', BuyMemberId, EndOfFields},
    PartyTarget{18, u'D', BuyClearingMemberID, EndOfFields},
    PartyTarget{26, u'P', ZarixNonExecutingBrokerId, EndOfFields},
    PartyTarget{36, u'D', ZarixTraderID, EndOfFields},
    PartyTarget{37, u'D', BuyTraderID, EndOfFields},
    PartyTarget{39, u'D', BuyCSDAccountId, EndOfFields},
    PartyTarget{122, u'P', ZarixInvestmentDecisionId, ZarixInvestmentDecisionIdQualifier},
};

// One role of a cross trade: the field of the sell side and of the buy side it goes to,
// with their qualifier fields. `other` roles name the opposite side's fields.
struct CrossTarget {
    int role;
    char16_t source;
    bool other;
    FieldID sell, sell_qualifier;
    FieldID buy, buy_qualifier;
};

inline constexpr std::array kCrossRoles{
    CrossTarget{1, u'D', false, SellMemberId, EndOfFields, BuyMemberId, EndOfFields},
    CrossTarget{3, u'P', false, SellClientId, SellClientIdQualifier, BuyClientId,
                BuyClientIdQualifier},
    CrossTarget{4, u'D', false, SellClearingMemberID, EndOfFields, BuyClearingMemberID,
                EndOfFields},
    CrossTarget{12, u'P', false, SellExecutionWithinFirmId, SellExecutionWithinFirmIdQualifier,
                BuyExecutionWithinFirmId, BuyExecutionWithinFirmIdQualifier},
    CrossTarget{17, u'D', true, SellMemberId, EndOfFields, BuyMemberId, EndOfFields},
    CrossTarget{18, u'D', true, SellClearingMemberID, EndOfFields, BuyClearingMemberID,
                EndOfFields},
    CrossTarget{26, u'P', false, SellNonExecutingBrokerId, EndOfFields, BuyNonExecutingBrokerId,
                EndOfFields},
    CrossTarget{36, u'D', false, SellTraderID, EndOfFields, BuyTraderID, EndOfFields},
    CrossTarget{37, u'D', true, SellExecutionWithinFirmId, SellExecutionWithinFirmIdQualifier,
                BuyExecutionWithinFirmId, BuyExecutionWithinFirmIdQualifier},
    CrossTarget{39, u'D', true, SellCSDAccountId, EndOfFields, BuyCSDAccountId, EndOfFields},
    CrossTarget{122, u'P', false, SellInvestmentDecisionId, SellInvestmentDecisionIdQualifier,
                BuyInvestmentDecisionId, BuyInvestmentDecisionIdQualifier},
    CrossTarget{123, u'P', true, SellNonExecutingBrokerId, EndOfFields, BuyNonExecutingBrokerId,
                EndOfFields},
    CrossTarget{124, u'D', true, SellTraderID, EndOfFields, BuyTraderID, EndOfFields},
    CrossTarget{125, u'P', true, SellInvestmentDecisionId, SellInvestmentDecisionIdQualifier,
                BuyInvestmentDecisionId, BuyInvestmentDecisionIdQualifier},
    CrossTarget{126, u'P', true, SellClientId, SellClientIdQualifier, BuyClientId,
                BuyClientIdQualifier},
};

// The parties of one trade side: role and source by field.
struct SideRole {
    FieldID field;
    std::u16string_view role;
    char16_t source;
};

// No row for 10075: the investment decision maker reaches the group through the
// parse-side party table instead.
inline constexpr std::array kTradeSideRoles{
    SideRole{ZarixMemberId, u"1", u'D'},
    SideRole{ZarixTraderID, u"36", u'D'},
    SideRole{ZarixClearingFirm, u"4", u'D'},
    SideRole{ZarixContraBroker, u"17", u'D'},
    SideRole{ZarixContraTrader, u"124", u'D'},
    SideRole{ZarixClientId, u"3", u'P'},
    SideRole{ZarixExecutionWithinFirmId, u"12", u'D'},
    SideRole{ZarixNonExecutingBrokerId, u"26", u'P'},
};

// The row of `role`, or null.
template <typename Row, std::size_t N>
constexpr const Row* FindTarget(const std::array<Row, N>& table, std::optional<int> role) {
    if (!role)
        return nullptr;
    for (const auto& row : table) {
        if (row.role == *role)
            return &row;
    }
    return nullptr;
}

static_assert(FindTarget(kFormatRoles, 4)->field == 10025);
static_assert(kParseParties[2].field == 10025 && kCancelParties[2].field == 10025);
static_assert(FindTarget(kCrossRoles, 39)->buy == 6546 && FindTarget(kCrossRoles, 39)->other);

} // namespace mvr::xc
