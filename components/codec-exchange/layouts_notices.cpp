// Layouts of the quote requests read from the exchange (execution and information) and
// of its alarms, credit limits and notices.
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 17> kTP{{
    {0,  2,  ZarixMsgType,             u"MessageType",              u"TP",     MVRMsgType_FC},
    {2,  4,  Reserved,                 u"Reserved",                 u"    "},
    {6,  1,  MessageSource,            u"MessageSource",            u"C"},
    {7,  4,  ZarixMemberId,            u"MemberId",                 u" "},
    {11, 5,  ZarixTraderID,            u"TraderId",                 u" "},
    {16, 6,  MemberSequenceNumber,     u"MemberSequenceNumber",     u"000000"},
    {22, 1,  QuoteRequestStatus,       u"QuoteRequestStatus",       u" "},
    {23, 3,  QuoteRequestRejectReason, u"QuoteRequestRejectReason", u" ",      QuoteRejectReason_FC},
    {26, 4,  ZarixVenueID,             u"VenueId",                  u"    "},
    {30, 1,  ZarixSide,                u"Side",                     u" ",      Side_FC},
    {31, 15, ZarixSecurityID,          u"SecurityID",               u" "},
    {46, 1,  ZarixSecurityIDSource,    u"SecurityIDSource",         u"8"},
    {47, 3,  ZarixCurrency,            u"Currency",                 u" "},
    {50, 12, ZarixOrderQty,            u"Volume",                   u" ",      Volume_FC},
    {62, 16, QuoteReqID,               u"QuoteReqID",               u" "},
    {78, 20, TransactTime,             u"Timestamp",                u" ",      Timestamp_FC},
    {98, 0,  EndOfFields,              u"EndOfFields",              u"",       {QuoteRequestInstrument_FC, PartyIDs_FC}},
}};

// Like kTP but with SecuritySymbol and SecurityCode in place of the request status, the reject
// reason, SecurityID and its source, and with "?" as Side's default text. Each start is the
// previous start plus its width: Volume at 57 with width 12 puts QuoteReqID at 69, its 16 put
// Timestamp at 85, and its 20 put the end at 105. As in kTP, the end record's converters,
// QuoteRequestInstrument_FC and then PartyIDs_FC, run after every other record.
constexpr std::array<FieldLayout, 15> kTK{{
    {0,   2,  ZarixMsgType,         u"MessageType",          u"TK",     MVRMsgType_FC},
    {2,   4,  Reserved,             u"Reserved",             u"    "},
    {6,   1,  MessageSource,        u"MessageSource",        u"C"},
    {7,   4,  ZarixMemberId,        u"MemberId",             u" "},
    {11,  5,  ZarixTraderID,        u"TraderId",             u" "},
    {16,  6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22,  4,  ZarixVenueID,         u"VenueId",              u"    "},
    {26,  1,  ZarixSide,            u"Side",                 u"?",      Side_FC},
    {27,  15, ZarixSecuritySymbol,  u"SecuritySymbol",       u" "},
    {42,  12, ZarixSecurityCode,    u"SecurityCode",         u" "},
    {54,  3,  ZarixCurrency,        u"Currency",             u" "},
    {57,  12, ZarixOrderQty,        u"Volume",               u" ",      Volume_FC},
    {69,  16, QuoteReqID,           u"QuoteReqID",           u" "},
    {85,  20, TransactTime,         u"Timestamp",            u" ",      Timestamp_FC},
    {105, 0,  EndOfFields,          u"EndOfFields",          u"",       {QuoteRequestInstrument_FC, PartyIDs_FC}},
}};

// The record named QuoteResponsibilityStatus is stored under the Headline id. Unlike kTP, kTK, kTL
// and kTO, MessageType has no converter here, and the timestamp goes to OrigTime, not
// TransactTime. MarketId, QuotationLevel and ReasonOfSuspension are single characters with no
// converters. SuspensionText_FC runs once at the end, over the full text of 80.
constexpr std::array<FieldLayout, 16> kTN{{
    {0,  2,  ZarixMsgType,         u"MessageType",               u"TN"},
    {2,  4,  Reserved,             u"Reserved",                  u"    "},
    {6,  1,  MessageSource,        u"MessageSource",             u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",                  u" "},
    {11, 5,  ZarixTraderID,        u"TraderId",                  u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber",      u"000000"},
    {22, 4,  ZarixVenueID,         u"VenueId",                   u"    "},
    {26, 1,  MarketId,             u"MarketId",                  u"?"},
    {27, 15, ZarixSecuritySymbol,  u"SecuritySymbol",            u" "},
    {42, 12, ZarixSecurityCode,    u"SecurityCode",              u" "},
    {54, 3,  ZarixCurrency,        u"Currency",                  u" "},
    {57, 1,  Headline,             u"QuoteResponsibilityStatus", u" "},
    {58, 1,  QuotationLevel,       u"QuotationLevel",            u" "},
    {59, 1,  ReasonOfSuspension,   u"ReasonOfSuspension",        u" "},
    {60, 20, OrigTime,             u"Timestamp",                 u" ",   Timestamp_FC},
    {80, 0,  EndOfFields,          u"EndOfFields",               u"",    SuspensionText_FC},
}};

// Like kTN, with no converter on MessageType and the timestamp stored as OrigTime. The instrument
// is given by SecurityID and SecurityCode, followed by two single-character alarm fields without
// converters. The record lengths add up to 78, where PriceAlarm_FC runs as the end record's
// converter. A default text such as "?" or "000000" is used only when FormatMessage writes this
// layout and neither the message nor the configured defaults have a value.
constexpr std::array<FieldLayout, 14> kTM{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"TM"},
    {2,  4,  Reserved,             u"Reserved",             u"    "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",             u" "},
    {11, 5,  ZarixTraderID,        u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  ZarixVenueID,         u"VenueId",              u"    "},
    {26, 15, ZarixSecurityID,      u"SecurityID",           u" "},
    {41, 12, ZarixSecurityCode,    u"SecurityCode",         u" "},
    {53, 3,  ZarixCurrency,        u"Currency",             u" "},
    {56, 1,  ZarixAlarmType,       u"AlarmType",            u" "},
    {57, 1,  ZarixAlarmReason,     u"AlarmReason",          u" "},
    {58, 20, OrigTime,             u"Timestamp",            u" ",   Timestamp_FC},
    {78, 0,  EndOfFields,          u"EndOfFields",          u"",    PriceAlarm_FC},
}};

// No venue id: a credit limit belongs to the member, not to a market.
constexpr std::array<FieldLayout, 9> kTL{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"TL",     MVRMsgType_FC},
    {2,  4,  Reserved,             u"Reserved",             u"    "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",             u" "},
    {11, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {17, 4,  ClearingSpace,        u"ClearingSpace",        u"    "},
    {21, 4,  ZarixClearingFirm,    u"ClearingSubAccountId", u"    "},
    {25, 14, CreditLimit,          u"CreditLimit",          u" ",      CreditLimit_FC},
    {39, 0,  EndOfFields,          u"EndOfFields",          u"",       {PartyIDs_FC, CreditLimitText_FC}},
}};

// Has no venue or instrument, only a note type and a 50-character MessageNote from 23 to 73, then
// a 20-character timestamp under TransactTime. NoticeText_FC runs at the end, at offset 93.
constexpr std::array<FieldLayout, 10> kTO{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"TO",     MVRMsgType_FC},
    {2,  4,  Reserved,             u"Reserved",             u"    "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  ZarixMemberId,        u"MemberId",             u" "},
    {11, 5,  ZarixTraderID,        u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 1,  NoteType,             u"NoteType",             u" "},
    {23, 50, ZarixMessageNote,     u"MessageNote",          u" "},
    {73, 20, TransactTime,         u"Timestamp",            u" ",      Timestamp_FC},
    {93, 0,  EndOfFields,          u"EndOfFields",          u"",       NoticeText_FC},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::TP, kTP, EXCHANGE_KIND_TP, Compiled<kTP>},
    {LayoutId::TK, kTK, EXCHANGE_KIND_TK, Compiled<kTK>},
    {LayoutId::TN, kTN, EXCHANGE_KIND_TN, Compiled<kTN>},
    {LayoutId::TM, kTM, EXCHANGE_KIND_TM, Compiled<kTM>},
    {LayoutId::TL, kTL, EXCHANGE_KIND_TL, Compiled<kTL>},
    {LayoutId::TO, kTO, EXCHANGE_KIND_TO, Compiled<kTO>},
};
// Checks all six layouts at compile time against the fixed lengths of their exchange kinds and for
// consecutive records. An offset that disagrees with the previous start plus its width stops the
// build.
static_assert(AllSound(kFamily));

} // namespace

// Null for any id outside these six, which lets EntryOf go on to the next family.
const LayoutEntry* NoticeLayout(LayoutId id) {
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
