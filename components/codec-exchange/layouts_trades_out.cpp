// Layouts of the trade reports and depository entries sent to the exchange.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 51> kMI{{
    {0,   2,  ZarixMsgType,                       u"MessageType",                       u"MI",     CrossSides_FC},
    {2,   4,  Reserved,                           u"Reserved",                          u" 2  "},
    {6,   1,  MessageSource,                      u"MessageSource",                     u"C"},
    {7,   4,  MemberId,                           u"MemberId",                          u" "},
    {11,  5,  TraderID,                           u"TraderId",                          u" "},
    {16,  6,  MemberSequenceNumber,               u"MemberSequenceNumber",              u"000000"},
    {22,  4,  SecurityExchange,                   u"VenueId",                           u"    "},
    {26,  1,  BoardId,                            u"BoardId",                           u"M"},
    {27,  15, SecurityID,                         u"SecurityID",                        u" "},
    {42,  1,  SecurityIDSource,                   u"SecurityIDSource",                  u"8"},
    {43,  3,  Currency,                           u"Currency",                          u" "},
    {46,  9,  LastPx,                             u"Price",                             u" ",      Price_FC},
    {55,  12, LastQty,                            u"Volume",                            u" ",      Volume_FC},
    {67,  16, TradeReportID,                      u"ClientTradeID",                     u" "},
    {83,  4,  SellMemberId,                       u"SellMemberId",                      u" "},
    {87,  5,  SellTraderID,                       u"SellTraderId",                      u" "},
    {92,  1,  SellDirectElectronicAccess,         u"SellDirectElectronicAccess",        u"0"},
    {93,  10, SellClientId,                       u"SellClientId",                      u"0",      ZeroPadded_FC},
    {103, 1,  SellClientIdQualifier,              u"SellClientIdQualifier",             u"X"},
    {104, 10, SellInvestmentDecisionId,           u"SellInvestmentDecisionId",          u"0",      ZeroPadded_FC},
    {114, 1,  SellInvestmentDecisionIdQualifier,  u"SellInvestmentDecisionIdQualifier", u"X"},
    {115, 10, SellExecutionWithinFirmId,          u"SellExecutionWithinFirmId",         u"0",      ZeroPadded_FC},
    {125, 1,  SellExecutionWithinFirmIdQualifier, u"SellExecutionWithinFirmIdQualifier", u"X"},
    {126, 10, SellNonExecutingBrokerId,           u"SellNonExecutingBrokerId",          u"0",      ZeroPadded_FC},
    {136, 12, SellCSDAccountId,                   u"SellCSDAccountId",                  u" "},
    {148, 1,  ShortSellFlag,                      u"ShortSellFlag",                     u"N"},
    {149, 4,  SellClearingMemberID,               u"SellClearingMemberID",              u" "},
    {153, 1,  SellPositionEffect,                 u"SellPositionEffect",                u"O"},
    {154, 1,  SellTradingCapacity,                u"SellTradingCapacity",               u"0",      TradingCapacity_FC},
    {155, 4,  BuyMemberId,                        u"BuyMemberId",                       u" "},
    {159, 5,  BuyTraderID,                        u"BuyTraderId",                       u" "},
    {164, 1,  BuyDirectElectronicAccess,          u"BuyDirectElectronicAccess",         u"0"},
    {165, 10, BuyClientId,                        u"BuyClientId",                       u"0",      ZeroPadded_FC},
    {175, 1,  BuyClientIdQualifier,               u"BuyClientIdQualifier",              u"X"},
    {176, 10, BuyInvestmentDecisionId,            u"BuyInvestmentDecisionId",           u"0",      ZeroPadded_FC},
    {186, 1,  BuyInvestmentDecisionIdQualifier,   u"BuyInvestmentDecisionIdQualifier",  u"X"},
    {187, 10, BuyExecutionWithinFirmId,           u"BuyExecutionWithinFirmId",          u"0",      ZeroPadded_FC},
    {197, 1,  BuyExecutionWithinFirmIdQualifier,  u"BuyExecutionWithinFirmIdQualifier", u"X"},
    {198, 10, BuyNonExecutingBrokerId,            u"BuyNonExecutingBrokerId",           u"0",      ZeroPadded_FC},
    {208, 12, BuyCSDAccountId,                    u"BuyCSDAccountId",                   u" "},
    {220, 1,  BuyToCoverFlag,                     u"BuyToCoverFlag",                    u"N"},
    {221, 4,  BuyClearingMemberID,                u"BuyClearingMemberID",               u" "},
    {225, 1,  BuyPositionEffect,                  u"BuyPositionEffect",                 u"O"},
    {226, 1,  BuyTradingCapacity,                 u"BuyTradingCapacity",                u"0",      TradingCapacity_FC},
    {227, 1,  TradePriceCondition,                u"SDivFlag",                          u"0",      SDivFlag_FC},
    {228, 1,  PreviouslyReported,                 u"DuplFlag",                          u"N",      DuplFlag_FC},
    {229, 2,  MVRTradeType,                       u"TradeReportMethod",                 u" "},
    {231, 1,  TradeEditType,                      u"TradeEditType",                     u" "},
    {232, 6,  TrdMatchID,                         u"TradeNumber",                       u" "},
    {238, 20, TransactTime,                       u"Timestamp",                         u" ",      Timestamp_FC},
    {258, 0,  EndOfFields,                        u"EndOfFields",                       u""},
}};

// The depository text follows Length: its record is no part of the fixed text, and
// TPZMessage_FC writes it and widens Length by its size.
constexpr std::array<FieldLayout, 13> kMS{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"MS",     PartyIDs_FC},
    {2,  4,  Reserved,             u"Reserved",             u" 2  "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  MemberId,             u"MemberId",             u" "},
    {11, 5,  TraderID,             u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  SecurityExchange,     u"VenueId",              u"    "},
    {26, 1,  TPZMessageType,       u"Type",                 u"?"},
    {27, 16, ClOrdID,              u"ClientOrderID",        u" "},
    {43, 5,  XmlDataLen,           u"Length",               u"0",      TPZMessage_FC},
    {-1, -1, XmlData,              u"TPZMessage",           u" "},
    {48, 5,  TPZ_CRC,              u"TPZ_CRC",              u" "},
    {53, 0,  EndOfFields,          u"EndOfFields",          u""},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::MI, kMI, EXCHANGE_KIND_MI},
    {LayoutId::MS, kMS, EXCHANGE_KIND_MS},
};
// Neither entry passes a Compiled<> walk, unlike the status and trade families. In kMI the offsets
// run without a gap to 258. The sell block (83 to 154) and buy block (155 to 226) are each 72
// characters with the same record order, differing only in the short-sell and buy-to-cover flags.
// A width change in either block shifts every later offset, down to TradeNumber at 232 and
// Timestamp at 238. In kMS the record at -1 sits outside that run, and the check still passes with
// it there.
static_assert(AllSound(kFamily));

} // namespace

// These are the layouts FormatLayoutOf in message_choice.cpp gives for EXCHANGE_KIND_MI and
// EXCHANGE_KIND_MS, the kinds KindOfMsgType picks for FIX MsgType "AE" and "DE". In kMI, each
// ten-character id defaults to "0" and carries ZeroPadded_FC, and the qualifier after it defaults
// to "X". The one-character flags default to "N", "O" or "0".
const LayoutEntry* TradeOutLayout(LayoutId id) {
    // Both layouts share their first 26 characters: type, Reserved, MessageSource, MemberId,
    // TraderId, MemberSequenceNumber and VenueId, at the same offsets and with the same defaults.
    // In kMS just two records carry converters: PartyIDs_FC on the type and TPZMessage_FC on
    // Length. TPZ_CRC starts at 48, right after Length's 43 + 5. In kMI the type record carries
    // CrossSides_FC, and the price, volume and timestamp records go through Price_FC, Volume_FC
    // and Timestamp_FC.
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
