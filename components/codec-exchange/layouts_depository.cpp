// Layouts of the depository messages read from the exchange. The depository text follows
// Length: its record is no part of the fixed text, and the converter of Length reads it
// and widens Length by its size, so TPZ_CRC is read right after it.
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 14> kTS{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"TS"},
    {2,  4,  Reserved,             u"Reserved",             u"    "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  MemberId,             u"MemberId",             u" "},
    {11, 5,  TraderID,             u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  SecurityExchange,     u"VenueId",              u"    "},
    {26, 1,  TPZMessageType,       u"Type",                 u"?"},
    {27, 12, OrderID,              u"NewOrderNumber",       u" "},
    {39, 16, ClOrdID,              u"ClientOrderID",        u" "},
    {55, 5,  XmlDataLen,           u"Length",               u"0",   TPZMessage_FC},
    {-1, -1, XmlData,              u"TPZMessage",           u" "},
    {60, 5,  TPZ_CRC,              u"TPZ_CRC",              u" "},
    {65, 0,  EndOfFields,          u"EndOfFields",          u"",    PartyIDs_FC},
}};

// Matches kTS record for record, except that the order number is named OrderNumber instead of
// NewOrderNumber and the message type's default text is TU.
constexpr std::array<FieldLayout, 14> kTU{{
    {0,  2,  ZarixMsgType,         u"MessageType",          u"TU"},
    {2,  4,  Reserved,             u"Reserved",             u"    "},
    {6,  1,  MessageSource,        u"MessageSource",        u"C"},
    {7,  4,  MemberId,             u"MemberId",             u" "},
    {11, 5,  TraderID,             u"TraderId",             u" "},
    {16, 6,  MemberSequenceNumber, u"MemberSequenceNumber", u"000000"},
    {22, 4,  SecurityExchange,     u"VenueId",              u"    "},
    {26, 1,  TPZMessageType,       u"Type",                 u"?"},
    {27, 12, OrderID,              u"OrderNumber",          u" "},
    {39, 16, ClOrdID,              u"ClientOrderID",        u" "},
    {55, 5,  XmlDataLen,           u"Length",               u"0",   TPZMessage_FC},
    {-1, -1, XmlData,              u"TPZMessage",           u" "},
    {60, 5,  TPZ_CRC,              u"TPZ_CRC",              u" "},
    {65, 0,  EndOfFields,          u"EndOfFields",          u"",    PartyIDs_FC},
}};

// Carries no member, trader, sequence or order fields, so Length starts at 11 and TPZ_CRC at 16.
// Unlike TS and TU, its end record has no converter. After Length's converter widens it by the
// depository text's size, 100 characters for example, TPZ_CRC is read at 11 + 5 + 100 = 116, not
// at its fixed offset.
constexpr std::array<FieldLayout, 8> kCS{{
    {0,  2,  ZarixMsgType,     u"MessageType", u"CS"},
    {2,  4,  Reserved,         u"Reserved",    u"    "},
    {6,  4,  SecurityExchange, u"VenueId",     u"    "},
    {10, 1,  TPZMessageType,   u"Type",        u"?"},
    {11, 5,  XmlDataLen,       u"Length",      u"0",   TPZMessage_FC},
    {-1, -1, XmlData,          u"TPZMessage",  u" "},
    {16, 5,  TPZ_CRC,          u"TPZ_CRC",     u" "},
    {21, 0,  EndOfFields,      u"EndOfFields", u""},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::TS, kTS, EXCHANGE_KIND_TS, Compiled<kTS>},
    {LayoutId::TU, kTU, EXCHANGE_KIND_TU, Compiled<kTU>},
    {LayoutId::CS, kCS, EXCHANGE_KIND_CS, Compiled<kCS>},
};
// Checks all three layouts at compile time against the fixed length of their exchange kind and for
// consecutive records, so a wrong offset or width stops the build.
static_assert(AllSound(kFamily));

} // namespace

// A linear search over this family's three entries. For any other id the result is null, and
// EntryOf goes on to the next family.
const LayoutEntry* DepositoryLayout(LayoutId id) {
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
