// Layouts of the market and service status messages.
#include "components/codec-exchange/compiled_walk.h"
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 12> kCA{{
    {0,  2,  ZarixMsgType,       u"MessageType",    u"CA",   MVRMsgType_FC},
    {2,  4,  ZarixVenueID,       u"VenueId",        u"    "},
    {6,  15, ZarixSecuritySymbol, u"SecuritySymbol", u" "},
    {21, 12, ZarixSecurityCode,  u"SecurityCode",   u" "},
    {33, 1,  SecurityStatus,     u"SecurityStatus", u" "},
    {34, 1,  PhaseId,            u"PhaseId",        u" ",    PhaseId_FC},
    {35, 9,  SecurityPrice,      u"SecurityPrice",  u" ",    Price_FC},
    {44, 2,  MVRHaltReason,      u"HaltReasonCode", u" "},
    {46, 12, ZarixNotUsedTagId,  u"HaltStartTime",  u" "},
    {58, 1,  MarketId,           u"MarketId",       u"?"},
    {59, 20, TransactTime,       u"Timestamp",      u" ",    Timestamp_FC},
    {79, 0,  EndOfFields,        u"EndOfFields",    u"",     SecurityGroups_FC},
}};

// Offsets run on with no gap, each the one before plus its width (33 + 9 = 42, 42 + 9 = 51), so
// the width-0 end record at 74 gives the length of the fixed text.
constexpr std::array<FieldLayout, 9> kCD{{
    {0,  2,  ZarixMsgType,        u"MessageType",     u"CD",   MVRMsgType_FC},
    {2,  4,  ZarixVenueID,        u"VenueId",         u"    "},
    {6,  15, ZarixSecuritySymbol, u"SecuritySymbol",  u" "},
    {21, 12, ZarixSecurityCode,   u"SecurityCode",    u" "},
    {33, 9,  SecurityPrice,       u"StartOfDayPrice", u" ",    Price_FC},
    {42, 9,  LowPx,               u"FloorPrice",      u" ",    Price_FC},
    {51, 9,  HighPx,              u"CeilingPrice",    u" ",    Price_FC},
    {60, 14, AccruedInterest,     u"AccruedInterest", u"0"},
    {74, 0,  EndOfFields,         u"EndOfFields",     u"",     SecurityGroups_FC},
}};

// Here the venue id goes to SecurityExchange rather than ZarixVenueID as in kCA and kCD, the two
// board characters default to "MM", and the fixed text is 9 characters long.
constexpr std::array<FieldLayout, 5> kCC{{
    {0, 2, ZarixMsgType,     u"MessageType",    u"CC",   MVRMsgType_FC},
    {2, 4, SecurityExchange, u"VenueId",        u"    "},
    {6, 2, MarketId,         u"MarketBoardIds", u"MM",   MarketBoardIds_FC},
    {8, 1, TradingSessionID, u"Status",         u" ",    SessionStatusCC_FC},
    {9, 0, EndOfFields,      u"EndOfFields",    u""},
}};

// Unlike the three layouts above, no record here carries a converter, not even the type record;
// the fixed text ends at 8.
constexpr std::array<FieldLayout, 4> kSR{{
    {0, 2, ZarixMsgType,       u"MessageType",   u"SR"},
    {2, 3, ZarixServiceStatus, u"ServiceStatus", u"CON"},
    {5, 3, ZarixConID,         u"ZarixConID",    u"KOV"},
    {8, 0, EndOfFields,        u"EndOfFields",   u""},
}};
// clang-format on

constexpr LayoutEntry kFamily[] = {
    {LayoutId::CA, kCA, EXCHANGE_KIND_CA, Compiled<kCA>},
    {LayoutId::CD, kCD, EXCHANGE_KIND_CD, Compiled<kCD>},
    {LayoutId::CC, kCC, EXCHANGE_KIND_CC, Compiled<kCC>},
    {LayoutId::SR, kSR, EXCHANGE_KIND_SR, Compiled<kSR>},
};
// Checked at compile time, so a family that fails AllSound stops the build.
static_assert(AllSound(kFamily));

} // namespace

// Looks the id up among the four status entries through FindEntry; the trade ids are looked up by
// TradeLayout and TradeOutLayout.
const LayoutEntry* StatusLayout(LayoutId id) {
    return FindEntry(kFamily, id);
}

} // namespace mvr::xc
