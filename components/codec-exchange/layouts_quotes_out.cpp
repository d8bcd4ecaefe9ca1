// Layouts of the quotes and quote requests sent to the exchange, and of the quote
// request confirmation, which both sides read and write.
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 29> kMA{{
    {0,   2,  ZarixMsgType,                        u"MessageType",                    u"MA",   {QuoteSide_FC, PartyIDs_FC}},
    {2,   4,  Reserved,                            u"Reserved",                       u" 2  "},
    {6,   1,  MessageSource,                       u"MessageSource",                  u"C"},
    {7,   4,  ZarixMemberId,                       u"MemberId",                       u" "},
    {11,  5,  ZarixTraderID,                       u"TraderId",                       u" "},
    {16,  6,  MemberSequenceNumber,                u"MemberSequenceNumber",           u"000000"},
    {22,  4,  SecurityExchange,                    u"VenueId",                        u"    "},
    {26,  1,  Side,                                u"Side",                           u"?",    Side_FC},
    {27,  12, Account,                             u"CSDAccountId",                   u" ",    CSDAccountId_FC},
    {39,  15, SecurityID,                          u"SecurityID",                     u" "},
    {54,  1,  SecurityIDSource,                    u"SecurityIDSource",               u"8"},
    {55,  3,  Currency,                            u"Currency",                       u" "},
    {58,  9,  BidPx,                               u"BuyPrice",                       u" ",    Price_FC},
    {67,  12, BidSize,                             u"BuyVolume",                      u" ",    Volume_FC},
    {79,  9,  OfferPx,                             u"SellPrice",                      u" ",    Price_FC},
    {88,  12, OfferSize,                           u"SellVolume",                     u" ",    Volume_FC},
    {100, 8,  QuoteID,                             u"QuoteID",                        u" "},
    {108, 16, QuoteMsgID,                          u"QuoteMsgID",                     u" "},
    {124, 25, Text,                                u"OrderNote",                      u" "},
    {149, 4,  ZarixClearingFirm,                   u"ClearingMemberID",               u" "},
    {153, 1,  OrderOrigination,                    u"DirectElectronicAccess",         u"0",    DirectElectronicAccess_FC},
    {154, 10, ZarixClientId,                       u"ClientId",                       u"0",    ZeroPadded_FC},
    {164, 1,  ZarixClientIdQualifier,              u"ClientIdQualifier",              u"X"},
    {165, 10, ZarixInvestmentDecisionId,           u"InvestmentDecisionId",           u"0",    ZeroPadded_FC},
    {175, 1,  ZarixInvestmentDecisionIdQualifier,  u"InvestmentDecisionIdQualifier",  u"X"},
    {176, 10, ZarixExecutionWithinFirmId,          u"ExecutionWithinFirmId",          u"0",    ZeroPadded_FC},
    {186, 1,  ZarixExecutionWithinFirmIdQualifier, u"ExecutionWithinFirmIdQualifier", u"X"},
    {187, 10, ZarixNonExecutingBrokerId,           u"NonExecutingBrokerId",           u"0",    ZeroPadded_FC},
    {197, 0,  EndOfFields,                         u"EndOfFields",                    u""},
}};

// The quote entries layout has no side, price or volume in its fixed part. Its MessageType entry
// carries QuoteEntries_FC together with PartyIDs_FC. With no BoardId, SecurityID starts at 26
// rather than 27 as in kMC. OrderNote at 69 + 25 ends the 14 entries at 94. VenueId defaults to
// four spaces in all four layouts here, where the order layouts default to "VQLM".
constexpr std::array<FieldLayout, 14> kME{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"ME",     {QuoteEntries_FC, PartyIDs_FC}},
    {2,  4,  Reserved,             u"Reserved",             u" 2  "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",             u" "},
    {11, 5,  ZarixTraderID,        u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  SecurityExchange,     u"VenueId",              u"    "},
    {26, 15, SecurityID,           u"SecurityID",           u" "},
    {41, 1,  SecurityIDSource,     u"SecurityIDSource",     u"8"},
    {42, 3,  Currency,             u"Currency",             u" "},
    {45, 8,  QuoteID,              u"QuoteID",              u" "},
    {53, 16, QuoteMsgID,           u"QuoteMsgID",           u" "},
    {69, 25, Text,                 u"OrderNote",            u" "},
    {94, 0,  EndOfFields,          u"EndOfFields",          u""},
}};

// The quote request layout carries a single Side at 26, defaulting to "?" and run through Side_FC.
// After it come SecurityID 27, SecurityIDSource 42, Currency 43, Volume 46 (12 wide) and
// QuoteReqID 58 (16 wide), so 58 + 16 = 74 is where EndOfFields sits. MessageType carries only
// PartyIDs_FC here, unlike kMA and kME, which pair it with a second converter.
constexpr std::array<FieldLayout, 14> kMJ{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"MJ",     PartyIDs_FC},
    {2,  4,  Reserved,             u"Reserved",             u" 2  "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",             u" "},
    {11, 5,  ZarixTraderID,        u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  SecurityExchange,     u"VenueId",              u"    "},
    {26, 1,  Side,                 u"Side",                 u"?",      Side_FC},
    {27, 15, SecurityID,           u"SecurityID",           u" "},
    {42, 1,  SecurityIDSource,     u"SecurityIDSource",     u"8"},
    {43, 3,  Currency,             u"Currency",             u" "},
    {46, 12, OrderQty,             u"Volume",               u" ",      Volume_FC},
    {58, 16, QuoteReqID,           u"QuoteReqID",           u" "},
    {74, 0,  EndOfFields,          u"EndOfFields",          u""},
}};

// The quote request confirmation follows kMJ's fields but is shifted by a 3-wide
// QuoteRequestRejectReason at 22, which pushes VenueId to 25 and Side to 29. With ActionSource at
// 77 and a 20-wide Timestamp from 78, the fixed part ends at 98. It uses ZarixSide,
// ZarixSecurityID, ZarixSecurityIDSource, ZarixCurrency and ZarixOrderQty where kMJ uses the
// unprefixed tags. Reserved defaults to four spaces rather than " 2  ". QuoteRequestInstrument_FC
// and PartyIDs_FC hang on EndOfFields instead of MessageType, which carries MVRMsgType_FC.
constexpr std::array<FieldLayout, 17> kTJ{{
    {0,  2,  ZarixMsgType,             u"MessageType",              u"TJ",     MVRMsgType_FC},
    {2,  4,  Reserved,                 u"Reserved",                 u"    "},
    {6,  1,  MessageSource,            u"MessageSource",            u"C"},
    {7,  4,  ZarixMemberId,            u"MemberId",                 u" "},
    {11, 5,  ZarixTraderID,            u"TraderId",                 u" "},
    {16, 6,  MemberSequenceNumber,     u"MemberSequenceNumber",     u"000000"},
    {22, 3,  QuoteRequestRejectReason, u"QuoteRequestRejectReason", u"000",    QuoteRejectReason_FC},
    {25, 4,  SecurityExchange,         u"VenueId",                  u"    "},
    {29, 1,  ZarixSide,                u"Side",                     u"?",      Side_FC},
    {30, 15, ZarixSecurityID,          u"SecurityID",               u" "},
    {45, 1,  ZarixSecurityIDSource,    u"SecurityIDSource",         u"8"},
    {46, 3,  ZarixCurrency,            u"Currency",                 u" "},
    {49, 12, ZarixOrderQty,            u"Volume",                   u" ",      Volume_FC},
    {61, 16, QuoteReqID,               u"QuoteReqID",               u" "},
    {77, 1,  OrderSource,              u"ActionSource",             u" "},
    {78, 20, TransactTime,             u"Timestamp",                u" ",      Timestamp_FC},
    {98, 0,  EndOfFields,              u"EndOfFields",              u"",       {QuoteRequestInstrument_FC, PartyIDs_FC}},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::MA, kMA, EXCHANGE_KIND_MA},
    {LayoutId::ME, kME, EXCHANGE_KIND_ME},
    {LayoutId::MJ, kMJ, EXCHANGE_KIND_MJ},
    {LayoutId::TJ, kTJ, EXCHANGE_KIND_TJ, Compiled<kTJ>},
};
// The check covers all four rows of kFamily. Only the TJ row supplies a fourth value,
// Compiled<kTJ>, a template instantiated on the table itself, so any edit to kTJ flows into it at
// compile time. The MA, ME and MJ rows give only three values.
static_assert(AllSound(kFamily));

} // namespace

// Looks up an outgoing quote layout id (MA, ME, MJ or TJ) through FindEntry, the same helper
// OrderLayout uses on its own table. Order ids MB, MC and MD and the report ids are not among
// these rows.
const LayoutEntry* QuoteOutLayout(LayoutId id) {
    // Of the rows this lookup can reach, only TJ's entry holds a Compiled walk.
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
