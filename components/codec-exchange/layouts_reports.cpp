// Layouts of the order reports read from the exchange: accepted, cancelled, changed,
// quote status, and the reject that echoes the member's own message.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 50> kTB{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                    u"TB",     MessageTypeTB_FC},
    {2,   4,  Reserved,                            u"Reserved",                       u"    "},
    {6,   1,  MessageSource,                       u"MessageSource",                  u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                       u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                       u" "},
    {16,  6,  ExecID,                              u"MemberSequenceNumber",           u"000000"},
    {22,  4,  ZarixVenueID,                        u"VenueId",                        u"    "},
    {26,  1,  OrderType,                           u"OrderType",                      u"N"},
    {27,  1,  BoardId,                             u"BoardId",                        u"M"},
    {28,  1,  ZarixSide,                           u"Side",                           u"?",      Side_FC},
    {29,  12, Account,                             u"CSDAccountId",                   u" "},
    {41,  1,  GOIFlag,                             u"GOIFlag",                        u"N"},
    {42,  1,  ShortSellFlag,                       u"ShortSellFlag",                  u"N",      ShortSellFlag_FC},
    {43,  15, ZarixSecurityID,                     u"SecurityID",                     u" "},
    {58,  1,  ZarixSecurityIDSource,               u"SecurityIDSource",               u"8"},
    {59,  3,  Currency,                            u"Currency",                       u" "},
    {62,  9,  Price,                               u"Price",                          u"0",      Price_FC},
    {71,  12, OrderQty,                            u"Volume",                         u"0",      Volume_FC},
    {83,  12, MaxShow,                             u"DisclosedVolume",                u"0",      Volume_FC},
    {95,  12, ZarixNotUsedTagId,                   u"AutoDisclosedVolume",            u"0",      Volume_FC},
    {107, 12, LeavesQty,                           u"LeavesQuantity",                 u"0",      Volume_FC},
    {119, 9,  AvgPx,                               u"AveragePrice",                   u"0",      Price_FC},
    {128, 12, ZarixNotUsedTagId,                   u"ConditionVolume",                u" ",      Volume_FC},
    {140, 3,  TimeInForce,                         u"OrderLifetime_SC_OPT",           u"   ",    OrderLifetime_FC},
    {143, 15, StopSymbol,                          u"StopSecurityID",                 u" ",      StopSecurityID_FC},
    {158, 9,  StopPx,                              u"StopPrice",                      u" ",      Price_FC},
    {167, 8,  ExpireDate,                          u"ExpirationDate",                 u" ",      ExpirationDate_FC},
    {175, 16, ClOrdID,                             u"ClientOrderID",                  u" "},
    {191, 25, Text,                                u"OrderNote",                      u" "},
    {216, 4,  ZarixClearingFirm,                   u"ClearingMemberID",               u" "},
    {220, 1,  PositionEffect,                      u"PositionEffect",                 u" "},
    {221, 1,  SettlType,                           u"SettlType",                      u" "},
    {222, 1,  OrigSource,                          u"OrderSource",                    u" "},
    {223, 16, OrderID,                             u"OrderNumberDate",                u" ",      OrderNumberDate_FC},
    {239, 2,  OrderStatus,                         u"OrderStatus",                    u"  ",     OrderStatus_FC},
    {241, 14, CurrentCreditValue,                  u"CurrentCreditValue",             u" "},
    {255, 6,  MBListId,                            u"ListID",                         u" "},
    {261, 1,  OrderOrigination,                    u"DirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {262, 10, ZarixClientId,                       u"ClientId",                       u"0"},
    {272, 1,  ZarixClientIdQualifier,              u"ClientIdQualifier",              u"X"},
    {273, 10, ZarixInvestmentDecisionId,           u"InvestmentDecisionId",           u"0"},
    {283, 1,  ZarixInvestmentDecisionIdQualifier,  u"InvestmentDecisionIdQualifier",  u"X"},
    {284, 10, ZarixExecutionWithinFirmId,          u"ExecutionWithinFirmId",          u"0"},
    {294, 1,  ZarixExecutionWithinFirmIdQualifier, u"ExecutionWithinFirmIdQualifier", u"X"},
    {295, 10, ZarixNonExecutingBrokerId,           u"NonExecutingBrokerId",           u"0"},
    {305, 1,  OrderCapacity,                       u"TradingCapacity",                u"A",      TradingCapacity_FC},
    {306, 1,  LiquidityProvision,                  u"LiquidityProvision",             u"0"},
    {307, 20, TransactTime,                        u"Timestamp",                      u" ",      Timestamp_FC},
    {327, 0,  SpecialInstructions,                 u"SpecialInstructions",            u"",       SpecialInstructions_FC},
    {327, 0,  EndOfFields,                         u"EndOfFields",                    u"",       {SecurityGroups_FC, PartyIDs_FC, OrderAttributes_FC}},
}};

// The cancel report's first 26 bytes hold the same seven header fields as the other reports,
// ending with VenueId at 22. Next come BoardId at 26 and both client order ids, 16 bytes each:
// OrigClientOrderID at 27 and ClientOrderID at 43. CancelSource reuses the OrigSource tag with
// CancelSource_FC. The tail runs ListID 191..196 and Timestamp 197..216, so EndOfFields is at 217.
// The tag at 191 is ListID where kTB uses MBListId. Party data goes through CancelPartyIDs_FC on
// EndOfFields, not the PartyIDs_FC that kTB, kTD and kTA attach there.
constexpr std::array<FieldLayout, 28> kTC{{
    {0,   2,  ZarixMsgType,          u"MessageType",           u"TC",   MessageTypeTC_FC},
    {2,   4,  Reserved,              u"Reserved",              u"    "},
    {6,   1,  MessageSource,         u"MessageSource",         u"C"},
    {7,   4,  ZarixMemberId,         u"MemberId",              u" "},
    {11,  5,  ZarixTraderID,         u"TraderId",              u" "},
    {16,  6,  MemberSequenceNumber,  u"MemberSequenceNumber",  u"000000"},
    {22,  4,  ZarixVenueID,          u"VenurId",               u"VQLM"},
    {26,  1,  BoardId,               u"BoardId",               u"M"},
    {27,  16, OrigClOrdID,           u"OrigClientOrderID",     u" "},
    {43,  16, ClOrdID,               u"ClientOrderID",         u" "},
    {59,  12, Account,               u"CSDAccountId",          u" ",    CSDAccountId_FC},
    {71,  15, ZarixSecurityID,       u"SecurityID",            u" "},
    {86,  1,  ZarixSecurityIDSource, u"SecurityIDSource",      u"8"},
    {87,  3,  Currency,              u"Currency",              u" "},
    {90,  16, OrderID,               u"OrderNumberDate",       u" ",    OrderNumberDate_FC},
    {106, 8,  ExpireDate,            u"ExpirationDate",        u" ",    ExpirationDate_FC},
    {114, 12, LeavesQty,             u"LeavesQuantity",        u"0",    Volume_FC},
    {126, 9,  AvgPx,                 u"AveragePrice",          u"0",    Price_FC},
    {135, 2,  OrderStatus,           u"OrderStatus",           u" ",    OrderStatus_FC},
    {137, 1,  OrigSource,            u"CancelSource",          u" ",    CancelSource_FC},
    {138, 1,  CancelReasonCode,      u"CancelReasonCode",      u" ",    CancelReasonCode_FC},
    {139, 1,  EditType,              u"EditType",              u"C"},
    {140, 14, CurrentCreditValue,    u"CurrentCreditValue",    u" "},
    {154, 12, MaxShow,               u"EditedDisclosedVolume", u" ",    Volume_FC},
    {166, 25, Text,                  u"OrderNote",             u" "},
    {191, 6,  ListID,                u"ListID",                u" "},
    {197, 20, TransactTime,          u"Timestamp",             u" ",    Timestamp_FC},
    {217, 0,  EndOfFields,           u"EndOfFields",           u"",     {CancelPartyIDs_FC, SecurityGroups_FC}},
}};

// The changed report attaches ReservedTD_FC to Reserved and no converter to MessageType, whereas
// kTB and kTC hang MessageTypeTB_FC and MessageTypeTC_FC on MessageType. BoardId defaults to a
// space rather than "M". The 2-wide OriginalPriceType_Lifetime at 142 is tagged ZarixNotUsedTagId
// here but still runs PriceTypeLifetime_FC, while kMD tags the same field TimeInForce. The changed
// source reuses OrigSource with ChangedSource_FC. After TransactTime at 283..302, the zero-width
// ChangedSpecialInstructions and EndOfFields share offset 303.
constexpr std::array<FieldLayout, 45> kTD{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                           u"TD"},
    {2,   4,  Reserved,                            u"Reserved",                              u"    ",   ReservedTD_FC},
    {6,   1,  MessageSource,                       u"MessageSource",                         u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                              u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                              u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",                  u"000000"},
    {22,  4,  ZarixVenueID,                        u"VenueId",                               u"VQLM"},
    {26,  1,  BoardId,                             u"BoardId",                               u" "},
    {27,  15, ZarixSecurityID,                     u"SecurityID",                            u" "},
    {42,  1,  ZarixSecurityIDSource,               u"SecurityIDSource",                      u"8"},
    {43,  3,  Currency,                            u"Currency",                              u" "},
    {46,  16, OrderID,                             u"OrderNumberDate",                       u" ",      OrderNumberDate_FC},
    {62,  9,  Price,                               u"ChangedPrice",                          u"0",      Price_FC},
    {71,  12, OrderQty,                            u"ChangedVolume",                         u"0",      Volume_FC},
    {83,  12, MaxShow,                             u"ChangedDisclosedVolume",                u"0",      Volume_FC},
    {95,  12, ZarixNotUsedTagId,                   u"ChangedAutoDisclosedVolume",            u"0",      Volume_FC},
    {107, 12, LeavesQty,                           u"LeavesQuantity",                        u"0",      Volume_FC},
    {119, 9,  AvgPx,                               u"AveragePrice",                          u"0",      Price_FC},
    {128, 12, Account,                             u"ChangedCSDAccountId",                   u" ",      CSDAccountId_FC},
    {140, 1,  GOIFlag,                             u"ChangedGOIFlag",                        u"N"},
    {141, 1,  ShortSellFlag,                       u"ChangedShortSellFlag",                  u"N"},
    {142, 2,  ZarixNotUsedTagId,                   u"OriginalPriceType_Lifetime",            u"  ",     PriceTypeLifetime_FC},
    {144, 8,  ExpireDate,                          u"ChangedExpirationDate",                 u" ",      ExpirationDate_FC},
    {152, 16, OrigClOrdID,                         u"OrigClientOrderID",                     u" "},
    {168, 16, ClOrdID,                             u"ClientOrderID",                         u" "},
    {184, 25, Text,                                u"ChangedOrderNote",                      u" "},
    {209, 4,  ZarixClearingFirm,                   u"ChangedClearingMemberID",               u" "},
    {213, 1,  PositionEffect,                      u"ChangedPositionEffect",                 u" "},
    {214, 1,  SettlType,                           u"ChangedSettlType",                      u" "},
    {215, 1,  OrigSource,                          u"ChangedSource",                         u" ",      ChangedSource_FC},
    {216, 2,  OrderStatus,                         u"ChangedOrderStatus",                    u" ",      OrderStatus_FC},
    {218, 14, CurrentCreditValue,                  u"CurrentCreditValue",                    u" "},
    {232, 6,  ListID,                              u"ListID",                                u" "},
    {238, 1,  SpecialConditions,                   u"SpecialConditions",                     u" "},
    {239, 1,  OrderOrigination,                    u"ChangedDirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {240, 10, ZarixClientId,                       u"ChangedClientId",                       u"0"},
    {250, 1,  ZarixClientIdQualifier,              u"ChangedClientIdQualifier",              u"X"},
    {251, 10, ZarixInvestmentDecisionId,           u"ChangedInvestmentDecisionId",           u"0"},
    {261, 1,  ZarixInvestmentDecisionIdQualifier,  u"ChangedInvestmentDecisionIdQualifier",  u"X"},
    {262, 10, ZarixExecutionWithinFirmId,          u"ChangedExecutionWithinFirmId",          u"0"},
    {272, 1,  ZarixExecutionWithinFirmIdQualifier, u"ChangedExecutionWithinFirmIdQualifier", u"X"},
    {273, 10, ZarixNonExecutingBrokerId,           u"ChangedNonExecutingBrokerId",           u"0"},
    {283, 20, TransactTime,                        u"TransactTime",                          u" ",      Timestamp_FC},
    {303, 0,  SpecialInstructions,                 u"ChangedSpecialInstructions",            u"",       SpecialInstructions_FC},
    {303, 0,  EndOfFields,                         u"EndOfFields",                           u"",       {SecurityGroups_FC, PartyIDs_FC}},
}};

// The quote status report gives each side as remaining volume then price: BuyRemVolume 58..69,
// BuyPrice 70..78, SellRemVolume 79..90 and SellPrice 91..99. That is the reverse of kMA, where
// BuyPrice is at 58 and BuyVolume at 67. Both arrangements total 9+12+9+12 = 42 bytes, so QuoteID
// lands at 100 in each. CurrentCreditValue is read through Price_FC here, while kTB, kTC and kTD
// give it no converter. QuoteSource reuses ZarixOrderSource with QuoteSource_FC, and the 20-wide
// Timestamp at 213 ends the fixed part at 233.
constexpr std::array<FieldLayout, 33> kTA{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                    u"TA"},
    {2,   4,  Reserved,                            u"Reserved",                       u"    "},
    {6,   1,  MessageSource,                       u"MessageSource",                  u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                       u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                       u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",           u"000000"},
    {22,  4,  ZarixVenueID,                        u"VenueId",                        u"    "},
    {26,  1,  Side,                                u"Side",                           u"?",      Side_FC},
    {27,  12, Account,                             u"CSDAccountId",                   u" "},
    {39,  15, ZarixSecurityID,                     u"SecurityID",                     u" "},
    {54,  1,  ZarixSecurityIDSource,               u"SecurityIDSource",               u"8"},
    {55,  3,  Currency,                            u"Currency",                       u" "},
    {58,  12, BidSize,                             u"BuyRemVolume",                   u" ",      Volume_FC},
    {70,  9,  BidPx,                               u"BuyPrice",                       u" ",      Price_FC},
    {79,  12, OfferSize,                           u"SellRemVolume",                  u" ",      Volume_FC},
    {91,  9,  OfferPx,                             u"SellPrice",                      u" ",      Price_FC},
    {100, 8,  QuoteID,                             u"QuoteID",                        u" "},
    {108, 16, QuoteMsgID,                          u"QuoteMsgID",                     u" "},
    {124, 25, Text,                                u"OrderNote",                      u" "},
    {149, 1,  ZarixQuoteStatus,                    u"QuoteStatus",                    u" "},
    {150, 4,  ZarixClearingFirm,                   u"ClearingMemberID",               u" "},
    {154, 1,  ZarixOrderSource,                    u"QuoteSource",                    u" ",      QuoteSource_FC},
    {155, 14, CurrentCreditValue,                  u"CurrentCreditValue",             u" ",      Price_FC},
    {169, 1,  OrderOrigination,                    u"DirectElectronicAccess",         u"0",      DirectElectronicAccess_FC},
    {170, 10, ZarixClientId,                       u"ClientId",                       u"0"},
    {180, 1,  ZarixClientIdQualifier,              u"ClientIdQualifier",              u"X"},
    {181, 10, ZarixInvestmentDecisionId,           u"InvestmentDecisionId",           u"0"},
    {191, 1,  ZarixInvestmentDecisionIdQualifier,  u"InvestmentDecisionIdQualifier",  u"X"},
    {192, 10, ZarixExecutionWithinFirmId,          u"ExecutionWithinFirmId",          u"0"},
    {202, 1,  ZarixExecutionWithinFirmIdQualifier, u"ExecutionWithinFirmIdQualifier", u"X"},
    {203, 10, ZarixNonExecutingBrokerId,           u"NonExecutingBrokerId",           u"0"},
    {213, 20, TransactTime,                        u"Timestamp",                      u" ",      Timestamp_FC},
    {233, 0,  EndOfFields,                         u"EndOfFields",                    u"",       {SecurityGroups_FC, PartyIDs_FC}},
}};

// The rejected text is read by its own code (OriginalMessage_FC); the reason code comes
// first, so the reason fields are set by the time the original is read.
constexpr std::array<FieldLayout, 13> kTR{{
    {0,   2,   ZarixMsgType,         u"MessageType",          u"TR"},
    {2,   4,   Reserved,             u"Reserved",             u"    "},
    {6,   1,   MessageSource,        u"MessageSource",        u"C"},
    {7,   4,   ZarixMemberId,        u"MemberId",             u" "},
    {11,  5,   ZarixTraderID,        u"TraderId",             u" "},
    {16,  6,   MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22,  4,   ZarixVenueID,         u"VenueID",              u"    "},
    {26,  3,   RejectReasonCode,     u"RejectReasonCode",     u"099",  RejectReasonText},
    {29,  16,  ZarixClOrdID,         u"ClientOrderID",        u" "},
    {45,  2,   OrderStatus,          u"OrderStatus",          u" "},
    {47,  400, MVRMsg,               u"OriginalMessageText",  u" ",    OriginalMessage_FC},
    {447, 20,  TransactTime,         u"Timestamp",            u" ",    Timestamp_FC},
    {467, 0,   EndOfFields,          u"EndOfFields",          u""},
}};
// clang-format on

static_assert(layout_check::WellFormed(kTB, FixedMessageLength(EXCHANGE_KIND_TB)));
// kTB's entries chain as offset plus width from MessageType at 0 to Timestamp at 307..326, with
// the zero-width SpecialInstructions and EndOfFields both at 327. Unlike kMB, OrderType comes at
// 26 before BoardId at 27, and the 6-wide field at 16 is tagged ExecID. The ClientId,
// InvestmentDecisionId, ExecutionWithinFirmId and NonExecutingBrokerId fields carry no
// ZeroPadded_FC, and TradingCapacity defaults to "A". EndOfFields carries three converters:
// SecurityGroups_FC, PartyIDs_FC and OrderAttributes_FC.
static_assert(layout_check::Consecutive(kTB));
// kTC's last sized field, Timestamp, ends at 197 + 20 = 217, the offset its EndOfFields carries.
// WellFormed gets that table with the length FixedMessageLength gives for EXCHANGE_KIND_TC, so a
// width change that WellFormed rejects fails the build.
static_assert(layout_check::WellFormed(kTC, FixedMessageLength(EXCHANGE_KIND_TC)));
// Each report table here gets both a WellFormed and a Consecutive assert. Adding a report layout
// takes both asserts plus a case in ReportLayout, as none of them sits in a family checked by
// AllSound.
static_assert(layout_check::Consecutive(kTC));
// kTD's widths add up to 303, where its two zero-width entries sit, and that table is paired with
// the length for EXCHANGE_KIND_TD.
static_assert(layout_check::WellFormed(kTD, FixedMessageLength(EXCHANGE_KIND_TD)));
// Consecutive is checked on kTD as on the other four report tables.
static_assert(layout_check::Consecutive(kTD));
// kTA's widths add up to 233, with Timestamp at 213 as its last sized field, paired with the
// length for EXCHANGE_KIND_TA.
static_assert(layout_check::WellFormed(kTA, FixedMessageLength(EXCHANGE_KIND_TA)));
// Consecutive is checked on the quote status table as well.
static_assert(layout_check::Consecutive(kTA));
// kTR is the widest fixed layout here: OriginalMessageText takes 400 bytes from 47 to 446, then
// Timestamp runs 447..466, so EndOfFields is at 467.
static_assert(layout_check::WellFormed(kTR, FixedMessageLength(EXCHANGE_KIND_TR)));
// Consecutive closes the compile-time checks for the five report tables.
static_assert(layout_check::Consecutive(kTR));

} // namespace

// Maps a report id to its table with a switch rather than a LayoutEntry family. These five layouts
// therefore carry no EXCHANGE_KIND pairing or compiled walk here, and their checks are the
// per-table static_asserts above. Each case returns a namespace-scope constexpr array, which has
// static storage duration.
MessageLayout ReportLayout(LayoutId id) {
    switch (id) {
    // TB is the only report table here carrying Side, Price, Volume and OrderStatus together.
    case LayoutId::TB:
        return kTB;
    // TC returns the table holding CancelSource and CancelReasonCode.
    case LayoutId::TC:
        return kTC;
    // TD returns the 303-byte changed-values table.
    case LayoutId::TD:
        return kTD;
    // TA returns the quote status table, the only report here built on BidPx, BidSize, OfferPx and
    // OfferSize.
    case LayoutId::TA:
        return kTA;
    // TR returns the 467-byte reject table.
    case LayoutId::TR:
        return kTR;
    // Any other id, such as MB or TJ from the order and quote families, yields a MessageLayout
    // value-initialized from {}. A caller holding a non-report id gets that value back, with no
    // error or exception raised here.
    default:
        return {};
    }
}

} // namespace mvr::xc
