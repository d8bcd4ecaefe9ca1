// Layouts of the orders sent to the exchange: new order, cancel or edit, change.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 43> kMB{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                    u"MB",     {PartyIDs_FC, OrderAttributes_FC}},
    {2,   4,  Reserved,                            u"Reserved",                       u" 2  "},
    {6,   1,  MessageSource,                       u"MessageSource",                  u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                       u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                       u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",           u"000000"},
    {22,  4,  SecurityExchange,                    u"VenueId",                        u"VQLM"},
    {26,  1,  BoardId,                             u"BoardId",                        u"M"},
    {27,  1,  OrderType,                           u"OrderType",                      u"N"},
    {28,  1,  Side,                                u"Side",                           u"?",      Side_FC},
    {29,  12, Account,                             u"CSDAccountId",                   u" ",      CSDAccountId_FC},
    {41,  1,  GOIFlag,                             u"GOIFlag",                        u"N"},
    {42,  1,  ShortSellFlag,                       u"ShortSellFlag",                  u"N",      ShortSellFlag_FC},
    {43,  15, SecurityID,                          u"SecurityID",                     u" "},
    {58,  1,  SecurityIDSource,                    u"SecurityIDSource",               u"8"},
    {59,  3,  Currency,                            u"Currency",                       u" "},
    {62,  9,  Price,                               u"Price",                          u" ",      Price_FC},
    {71,  12, OrderQty,                            u"Volume",                         u" ",      Volume_FC},
    {83,  12, MaxShow,                             u"DisclosedVolume",                nullptr,   Volume_FC},
    {95,  12, ZarixNotUsedTagId,                   u"AutoDisclosedVolume",            nullptr,   Volume_FC},
    {107, 12, ZarixNotUsedTagId,                   u"ConditionVolume",                u"0",      Volume_FC},
    {119, 3,  TimeInForce,                         u"OrderLifetime_SC_OPT",           nullptr,   OrderLifetime_FC},
    {122, 15, StopSymbol,                          u"StopSecurityID",                 u" ",      StopSecurityID_FC},
    {137, 9,  StopPx,                              u"StopPrice",                      u"0",      Price_FC},
    {146, 8,  ExpireDate,                          u"ExpirationDate",                 u" ",      ExpirationDate_FC},
    {154, 16, ClOrdID,                             u"ClientOrderID",                  u" "},
    {170, 25, Text,                                u"OrderNote",                      u" "},
    {195, 6,  MBListId,                            u"ListID",                         u" "},
    {201, 4,  ZarixClearingFirm,                   u"ClearingMemberID",               u" "},
    {205, 1,  PositionEffect,                      u"PositionEffect",                 u"O"},
    {206, 1,  SettlType,                           u"SettlType",                      u"0"},
    {207, 1,  OrderOrigination,                    u"DirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {208, 10, ZarixClientId,                       u"ClientId",                       u"0",      ZeroPadded_FC},
    {218, 1,  ZarixClientIdQualifier,              u"ClientIdQualifier",              u"X"},
    {219, 10, ZarixInvestmentDecisionId,           u"InvestmentDecisionId",           u"0",      ZeroPadded_FC},
    {229, 1,  ZarixInvestmentDecisionIdQualifier,  u"InvestmentDecisionIdQualifier",  u"X"},
    {230, 10, ZarixExecutionWithinFirmId,          u"ExecutionWithinFirmId",          u"0",      ZeroPadded_FC},
    {240, 1,  ZarixExecutionWithinFirmIdQualifier, u"ExecutionWithinFirmIdQualifier", u"X"},
    {241, 10, ZarixNonExecutingBrokerId,           u"NonExecutingBrokerId",           u"0",      ZeroPadded_FC},
    {251, 1,  OrderCapacity,                       u"TradingCapacity",                u"0",      TradingCapacity_FC},
    {252, 1,  LiquidityProvision,                  u"LiquidityProvision",             u"0"},
    {253, 0,  SpecialInstructions,                 u"SpecialInstructions",            u"",       SpecialInstructions_FC},
    {253, 0,  EndOfFields,                         u"EndOfFields",                    u""},
}};

// The cancel or edit layout shares its first 22 bytes with kMB and kMD: MessageType 2, Reserved 4,
// MessageSource 1, MemberId 4, TraderId 5 and MemberSequenceNumber 6 wide, so 2+4+1+4+5+6 = 22
// puts VenueId at 22 and BoardId at 26 in all three. Each offset is the previous offset plus its
// width, ending with ListID at 132 + 6 = 138, where the zero-width EndOfFields sits. Only three of
// the 19 entries carry converters: PartyIDs_FC on MessageType, EditType_FC on EditType and
// Volume_FC on EditedDisclosedVolume. EditedDisclosedVolume defaults to twelve zeros, exactly its
// 12-byte width, as MemberSequenceNumber's "000000" fills its 6.
constexpr std::array<FieldLayout, 19> kMC{{
    {0,   2,  ZarixMsgType,         u"MessageType",           u"MC",           PartyIDs_FC},
    {2,   4,  Reserved,             u"Reserved",              u" 2  "},
    {6,   1,  MessageSource,        u"MessageSource",         u"C"},
    {7,   4,  ZarixMemberId,        u"MemberId",              u" "},
    {11,  5,  ZarixTraderID,        u"TraderId",              u" "},
    {16,  6,  MemberSequenceNumber, u"MemberSequenceNumber",  u"000000"},
    {22,  4,  SecurityExchange,     u"VenueId",               u"VQLM"},
    {26,  1,  BoardId,              u"BoardId",               u"M"},
    {27,  15, SecurityID,           u"SecurityID",            u" "},
    {42,  1,  SecurityIDSource,     u"SecurityIDSource",      u"8"},
    {43,  3,  Currency,             u"Currency",              u" "},
    {46,  16, OrderID,              u"OrderNumberDate",       u" "},
    {62,  16, OrigClOrdID,          u"OrigClientOrderID",     u" "},
    {78,  16, ClOrdID,              u"ClientOrderID",         u" "},
    {94,  1,  ExecInst,             u"EditType",              u"C",            EditType_FC},
    {95,  12, MaxShow,              u"EditedDisclosedVolume", u"000000000000", Volume_FC},
    {107, 25, Text,                 u"OrderNote",             u" "},
    {132, 6,  MBListId,             u"ListID",                u" "},
    {138, 0,  EndOfFields,          u"EndOfFields",           u""},
}};

// The change layout matches kMC byte for byte up to OrderNumberDate (46, 16 wide), then lists the
// changeable values from 62 onward, ending at 244, where the zero-width ChangedSpecialInstructions
// and EndOfFields both sit. Its MessageType entry carries MaxShow_FC as well as PartyIDs_FC.
// Compared with kMB, the lifetime field here is 2 wide with PriceTypeLifetime_FC instead of 3 wide
// with OrderLifetime_FC. ChangedVolume and ChangedDisclosedVolume default to "0", where kMB has "
// " and nullptr. ChangedSettlType defaults to " " rather than "0". No Side, OrderType,
// TradingCapacity or LiquidityProvision entry appears.
constexpr std::array<FieldLayout, 38> kMD{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                           u"MD",     {MaxShow_FC, PartyIDs_FC}},
    {2,   4,  Reserved,                            u"Reserved",                              u" 2  "},
    {6,   1,  MessageSource,                       u"MessageSource",                         u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                              u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                              u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",                  u"000000"},
    {22,  4,  SecurityExchange,                    u"VenueId",                               u"VQLM"},
    {26,  1,  BoardId,                             u"BoardId",                               u"M"},
    {27,  15, SecurityID,                          u"SecurityID",                            u" "},
    {42,  1,  SecurityIDSource,                    u"SecurityIDSource",                      u"8"},
    {43,  3,  Currency,                            u"Currency",                              u" "},
    {46,  16, OrderID,                             u"OrderNumberDate",                       u" "},
    {62,  9,  Price,                               u"ChangedPrice",                          u" ",      Price_FC},
    {71,  12, OrderQty,                            u"ChangedVolume",                         u"0",      Volume_FC},
    {83,  12, MaxShow,                             u"ChangedDisclosedVolume",                u"0",      Volume_FC},
    {95,  12, ZarixNotUsedTagId,                   u"ChangedAutoDisclosedVolume",            u"0",      Volume_FC},
    {107, 12, Account,                             u"ChangedCSDAccountId",                   u" ",      CSDAccountId_FC},
    {119, 1,  GOIFlag,                             u"ChangedGOIFlag",                        u"N"},
    {120, 1,  ShortSellFlag,                       u"ChangedShortSellFlag",                  u"N",      ShortSellFlag_FC},
    {121, 2,  TimeInForce,                         u"OriginalPriceType_Lifetime",            nullptr,   PriceTypeLifetime_FC},
    {123, 8,  ExpireDate,                          u"ChangedExpirationDate",                 u" ",      ExpirationDate_FC},
    {131, 16, OrigClOrdID,                         u"OrigClientOrderID",                     u" "},
    {147, 16, ClOrdID,                             u"ClientOrderID",                         u" "},
    {163, 25, Text,                                u"ChangedOrderNote",                      u" "},
    {188, 6,  MBListId,                            u"ListID",                                u" "},
    {194, 4,  ZarixClearingFirm,                   u"ChangedClearingMemberID",               u" "},
    {198, 1,  PositionEffect,                      u"ChangedPositionEffect",                 u"O"},
    {199, 1,  SettlType,                           u"ChangedSettlType",                      u" "},
    {200, 1,  OrderOrigination,                    u"ChangedDirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {201, 10, ZarixClientId,                       u"ChangedClientId",                       u"0",      ZeroPadded_FC},
    {211, 1,  ZarixClientIdQualifier,              u"ChangedClientIdQualifier",              u"X"},
    {212, 10, ZarixInvestmentDecisionId,           u"ChangedInvestmentDecisionId",           u"0",      ZeroPadded_FC},
    {222, 1,  ZarixInvestmentDecisionIdQualifier,  u"ChangedInvestmentDecisionIdQualifier",  u"X"},
    {223, 10, ZarixExecutionWithinFirmId,          u"ChangedExecutionWithinFirmId",          u"0",      ZeroPadded_FC},
    {233, 1,  ZarixExecutionWithinFirmIdQualifier, u"ChangedExecutionWithinFirmIdQualifier", u"X"},
    {234, 10, ZarixNonExecutingBrokerId,           u"ChangedNonExecutingBrokerId",           u"0",      ZeroPadded_FC},
    {244, 0,  SpecialInstructions,                 u"ChangedSpecialInstructions",            u"",       SpecialInstructions_FC},
    {244, 0,  EndOfFields,                         u"EndOfFields",                           u""},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::MB, kMB, EXCHANGE_KIND_MB},
    {LayoutId::MC, kMC, EXCHANGE_KIND_MC},
    {LayoutId::MD, kMD, EXCHANGE_KIND_MD},
};
// AllSound is evaluated at compile time over kFamily, so a table it rejects stops the build
// instead of reaching the codec at run time. Each row pairs a LayoutId with its table and an
// EXCHANGE_KIND constant, and the array size is deduced from its rows, so adding a layout needs no
// count change here. Each table's std::array size is declared by hand: kMB 43, kMC 19, kMD 38.
// Listing more rows than that size fails to compile. Listing fewer leaves the extra elements
// value-initialized.
static_assert(AllSound(kFamily));

} // namespace

// Gives the family entry for an order layout id by handing this file's kFamily and the id to
// FindEntry. Callers receive the LayoutId, the field table and the EXCHANGE_KIND constant
// together. Only the MB, MC and MD rows are searched, so quote ids such as MA or TJ go through
// QuoteOutLayout. Report ids go through ReportLayout, which returns a MessageLayout rather than an
// entry pointer.
const LayoutEntry* OrderLayout(LayoutId id) {
    // kFamily is a namespace-scope constexpr array, so it has static storage duration and its rows
    // live for the whole program, whatever FindEntry hands back from it.
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
