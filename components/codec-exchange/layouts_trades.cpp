// Layouts of the trades read from the exchange. One text, three messages: the execution
// report, and the trade capture report and its acknowledgement, which differ from it in
// a few records and are made from it by a patch at compile time.
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 59> kTF8{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                    u"TF"},
    {2,   4,  Reserved,                            u"Reserved",                       u"    "},
    {6,   1,  MessageSource,                       u"MessageSource",                  u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                       u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                       u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",           u"000000"},
    {22,  4,  ZarixVenueID,                        u"VenueId",                        u"    "},
    {26,  1,  BoardId,                             u"BoardId",                        u"M"},
    {27,  16, ClOrdID,                             u"ClientOrderID",                  u" "},
    {43,  16, ZarixOrigClientOrderID,              u"OrigClientOrderID",              u" "},
    {59,  12, Account,                             u"CSDAccountId",                   u" "},
    {71,  1,  OrderRelFlag,                        u"OrderRelFlag",                   u"N",      OrderRelFlag_FC},
    {72,  1,  GOIFlag,                             u"GOIFlag",                        u"N"},
    {73,  1,  ShortSellFlag,                       u"ShortSellFlag",                  u"N"},
    {74,  4,  ZarixClearingFirm,                   u"ClearingMemberID",               u" "},
    {78,  1,  PositionEffect,                      u"PositionEffect",                 u" ",      UnlessBlank_FC},
    {79,  1,  SettlType,                           u"SettlType",                      u" ",      UnlessBlank_FC},
    {80,  1,  OrigSource,                          u"OrderSource",                    u" "},
    {81,  16, OrderID,                             u"OrderNumberDate",                u" "},
    {97,  8,  ExpireDate,                          u"ExpirationDate",                 u" ",      ExpirationDate_FC},
    {105, 2,  OrderStatus,                         u"OrderStatus",                    u" "},
    {107, 12, LeavesQty,                           u"LeavesQuantity",                 u" ",      Volume_FC},
    {119, 9,  AvgPx,                               u"AveragePrice",                   u"0",      Price_FC},
    {128, 15, ZarixSecurityID,                     u"SecurityID",                     u" "},
    {143, 1,  ZarixSecurityIDSource,               u"SecurityIDSource",               u"8"},
    {144, 3,  Currency,                            u"Currency",                       u" "},
    {147, 1,  Side,                                u"Side",                           u"?",      Side_FC},
    {148, 12, LastQty,                             u"Volume",                         u" ",      Volume_FC},
    {160, 9,  LastPx,                              u"Price",                          u" ",      Price_FC},
    {169, 4,  ZarixNotUsedTagId,                   u"ContraMemberId",                 u" "},
    {173, 5,  ZarixContraTrader,                   u"ContraTraderId",                 u" "},
    {178, 6,  ZarixExecID,                         u"TradeNumber",                    u" "},
    {184, 14, CurrentCreditValue,                  u"CurrentCreditValue",             u" ",      Price_FC},
    {198, 6,  ListID,                              u"ListID",                         u" "},
    {204, 1,  TradeSource,                         u"TradeSource",                    u" "},
    {205, 1,  TradingSessionID,                    u"PhaseId",                        u" "},
    {206, 1,  SecurityStatus,                      u"SecurityStatus",                 u" "},
    {207, 2,  MVRTradeType,                        u"TradeType",                      u" "},
    {209, 2,  TradeStatus,                         u"TradeStatus",                    u" ",      TradeStatus8_FC},
    {211, 8,  OrdRefId,                            u"OrdRefId",                       u" "},
    {219, 1,  LastLiquidityIndicator,              u"LastLiquidityIndicator",         u" ",      LastLiquidityIndicator_FC},
    {220, 14, GrossTradeAmt,                       u"NotionalAmmount",                u" ",      Price_FC},
    {234, 1,  OrderOrigination,                    u"DirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {235, 10, ZarixClientId,                       u"ClientId",                       u"0"},
    {245, 1,  ZarixClientIdQualifier,              u"ClientIdQualifier",              u"X"},
    {246, 10, ZarixInvestmentDecisionId,           u"InvestmentDecisionId",           u"0"},
    {256, 1,  ZarixInvestmentDecisionIdQualifier,  u"InvestmentDecisionIdQualifier",  u"X"},
    {257, 10, ZarixExecutionWithinFirmId,          u"ExecutionWithinFirmId",          u"0"},
    {267, 1,  ZarixExecutionWithinFirmIdQualifier, u"ExecutionWithinFirmIdQualifier", u"X"},
    {268, 10, ZarixNonExecutingBrokerId,           u"NonExecutingBrokerId",           u"0"},
    {278, 1,  TradingCapacity,                     u"TradingCapacity",                u"0",      TradingCapacity_FC},
    {279, 1,  LiquidityProvision,                  u"LiquidityProvision",             u"0"},
    {280, 4,  WaiverIndicator,                     u"WaiverIndicator",                u" ",      WaiverIndicator_FC},
    {284, 9,  MktBidPx,                            u"BestBidPrice",                   u" ",      Price_FC},
    {293, 12, BidSize,                             u"BestBidQuantity",                u" ",      Volume_FC},
    {305, 9,  MktOfferPx,                          u"BestOfferPrice",                 u" ",      Price_FC},
    {314, 12, OfferSize,                           u"BestOfferQuantity",              u" ",      Volume_FC},
    {326, 20, TransactTime,                        u"Timestamp",                      u" ",      Timestamp_FC},
    {346, 0,  EndOfFields,                         u"EndOfFields",                    u"",       {PartyIDs_FC, SecurityGroups_FC, OrderAttributes_FC}},
}};

// These records turn kTF8 into the trade capture report. Each one replaces the whole record at its
// offset, converter included. So PositionEffect at 78 loses UnlessBlank_FC, CurrentCreditValue at
// 184 loses Price_FC, and TradeType at 207 gains TradeSides_FC. The end record keeps only
// SecurityGroups_FC of the three converters kTF8 ends with.
constexpr std::array<FieldLayout, 17> kAEChanges{{
    {27,  16, TradeReportID,          u"ClientOrderID",          u" "},
    {43,  16, TradeReportRefID,       u"OrigClientOrderID",      u" "},
    {59,  12, ZarixCSDAccountId,      u"CSDAccountId",           u" "},
    {78,  1,  ZarixPositionEffect,    u"PositionEffect",         u" "},
    {80,  1,  ZarixOrigSource,        u"OrderSource",            u" "},
    {147, 1,  ZarixSide,              u"Side",                   u"?"},
    {169, 4,  ZarixContraBroker,      u"ContraMemberId",         u" ",  ContraMemberId_FC},
    {184, 14, CurrentCreditValue,     u"CurrentCreditValue",     u" "},
    {207, 2,  MVRTradeType,           u"TradeType",              u" ",  TradeSides_FC},
    {209, 2,  ZarixTradeStatus,       u"TradeStatus",            u" ",  TradeStatusAE_FC},
    {219, 1,  LastLiquidityIndicator, u"LastLiquidityIndicator", u" "},
    {284, 9,  BestBidPrice,           u"BestBidPrice",           u" ",  Price_FC},
    {293, 12, BestBidQuantity,        u"BestBidQuantity",        u" ",  Volume_FC},
    {305, 9,  BestOfferPrice,         u"BestOfferPrice",         u" ",  Price_FC},
    {314, 12, BestOfferQuantity,      u"BestOfferQuantity",      u" ",  Volume_FC},
    {326, 20, TransactTime,           u"TradeTime",              u" ",  Timestamp_FC},
    {346, 0,  EndOfFields,            u"EndOfFields",            u"",   SecurityGroups_FC},
}};

// These records turn kTF8 into the capture report's acknowledgement. Five fields become
// ZarixNotUsedTagId but keep their offsets and widths, so the text still lines up with kTF8.
// TradeType at 207 is not listed, so it keeps kTF8's record with no converter. TradeStatus takes
// TradeStatusAR_FC in place of TradeStatus8_FC.
constexpr std::array<FieldLayout, 20> kARChanges{{
    {27,  16, TradeReportID,          u"ClientOrderID",          u" "},
    {43,  16, TradeReportRefID,       u"OrigClientOrderID",      u" "},
    {59,  12, ZarixCSDAccountId,      u"CSDAccountId",           u" "},
    {80,  1,  ZarixOrigSource,        u"OrderSource",            u" "},
    {81,  16, ZarixNotUsedTagId,      u"OrderNumberDate",        u" "},
    {107, 12, ZarixNotUsedTagId,      u"LeavesQuantity",         u" "},
    {119, 9,  ZarixNotUsedTagId,      u"AveragePrice",           u"0"},
    {147, 1,  ZarixSide,              u"Side",                   u"?"},
    {169, 4,  ZarixContraBroker,      u"ContraMemberId",         u" "},
    {184, 14, CurrentCreditValue,     u"CurrentCreditValue",     u" "},
    {204, 1,  ZarixNotUsedTagId,      u"TradeSource",            u" "},
    {205, 1,  ZarixNotUsedTagId,      u"PhaseId",                u" "},
    {209, 2,  ZarixTradeStatus,       u"TradeStatus",            u" ",  TradeStatusAR_FC},
    {219, 1,  LastLiquidityIndicator, u"LastLiquidityIndicator", u" "},
    {284, 9,  BestBidPrice,           u"BestBidPrice",           u" ",  Price_FC},
    {293, 12, BestBidQuantity,        u"BestBidQuantity",        u" ",  Volume_FC},
    {305, 9,  BestOfferPrice,         u"BestOfferPrice",         u" ",  Price_FC},
    {314, 12, BestOfferQuantity,      u"BestOfferQuantity",      u" ",  Volume_FC},
    {326, 20, TransactTime,           u"TradeTime",              u" ",  Timestamp_FC},
    {346, 0,  EndOfFields,            u"EndOfFields",            u"",   SecurityGroups_FC},
}};
// clang-format on

// The record a change replaces: the one at its position, a field for a field and the
// end for the end.
template <std::size_t N>
constexpr std::size_t IndexOf(const std::array<FieldLayout, N>& base, const FieldLayout& change) {
    // Scans in order and stops at the first hit; kTF8's offsets all differ, so at most one record
    // can match.
    for (std::size_t i = 0; i < N; ++i) {
        // A width-0 record matches only a width-0 record, so a change to the end cannot land on a
        // field starting at the same offset, and a field change cannot land on the end. With kTF8,
        // a change at 346 with width 0 gives index 58, its last record.
        if (base[i].position == change.position && (base[i].width == 0) == (change.width == 0))
            return i;
    }
    // N, one past the last index, stands for no record; callers test for it.
    return N;
}

// Holds only when each change finds its record and keeps that record's width, so a patch can never
// move a later offset. For example, a change at 184 with width 9 instead of 14 fails it.
template <std::size_t N, std::size_t M>
constexpr bool EveryChangeHasItsRecord(const std::array<FieldLayout, N>& base,
                                       const std::array<FieldLayout, M>& changes) {
    for (const auto& change : changes) {
        // IndexOf has already matched the offset and whether the record is a field or the end;
        // only the width is left to compare.
        const std::size_t i = IndexOf(base, change);
        // The widths must agree: with a different width, the fixed text of neighbouring records
        // would overlap or leave a gap.
        if (i == N || base[i].width != change.width)
            return false;
    }
    return true;
}

// Copies the base and overwrites each matched record in turn. A change with no record is skipped
// without a word, so only the static_asserts below catch one.
template <std::size_t N, std::size_t M>
constexpr std::array<FieldLayout, N> Patched(const std::array<FieldLayout, N>& base,
                                             const std::array<FieldLayout, M>& changes) {
    // IndexOf searches base, not out. So two changes to the same offset would both find that
    // record, and the later one would win.
    std::array<FieldLayout, N> out = base;
    for (const auto& change : changes) {
        // The i < N test drops the not-found result; for kAEChanges and kARChanges the asserts
        // below make it always hold.
        if (const std::size_t i = IndexOf(base, change); i < N)
            out[i] = change;
    }
    return out;
}

// A mistyped offset or width in a change table stops the build instead of leaving kTF8's record in
// place.
static_assert(EveryChangeHasItsRecord(kTF8, kAEChanges));
// For the acknowledgement this also covers the five records turned into ZarixNotUsedTagId, whose
// widths 16, 12, 9, 1 and 1 must equal kTF8's.
static_assert(EveryChangeHasItsRecord(kTF8, kARChanges));

// Evaluated at compile time, so kTFAE and kTFAR are constant tables like kTF8 and go to Compiled<>
// the same way.
constexpr auto kTFAE = Patched(kTF8, kAEChanges);
constexpr auto kTFAR = Patched(kTF8, kARChanges);

// All three layouts share EXCHANGE_KIND_TF, so only the id tells them apart. TradeChoice in
// message_choice.cpp picks the id from the characters at 71, 204 and 209.
constexpr LayoutEntry kFamily[] = {
    {LayoutId::TF_8, kTF8, EXCHANGE_KIND_TF, Compiled<kTF8>},
    {LayoutId::TF_AE, kTFAE, EXCHANGE_KIND_TF, Compiled<kTFAE>},
    {LayoutId::TF_AR, kTFAR, EXCHANGE_KIND_TF, Compiled<kTFAR>},
};
// Runs on the patched tables too, so they meet the same compile-time check as the hand-written
// kTF8.
static_assert(AllSound(kFamily));

} // namespace

// Looks the id up among the three trade entries through FindEntry.
const LayoutEntry* TradeLayout(LayoutId id) {
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
