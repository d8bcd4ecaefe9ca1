// Layouts of the market and service status messages.
#include "components/codec-exchange/converters.h"
#include "components/codec-exchange/layouts.h"

#include "interfaces/exchange_kind.h"

namespace mvr::xc {

namespace {

// clang-format off
constexpr std::array<FieldLayout, 5> kCC{{
    {0, 2, ZarixMsgType,     u"MessageType",    u"CC",   MVRMsgType_FC},
    {2, 4, SecurityExchange, u"VenueId",        u"    "},
    {6, 2, MarketId,         u"MarketBoardIds", u"MM",   MarketBoardIds_FC},
    {8, 1, TradingSessionID, u"Status",         u" ",    SessionStatusCC_FC},
    {9, 0, EndOfFields,      u"EndOfFields",    u""},
}};

constexpr std::array<FieldLayout, 4> kSR{{
    {0, 2, ZarixMsgType,       u"MessageType",   u"SR"},
    {2, 3, ZarixServiceStatus, u"ServiceStatus", u"CON"},
    {5, 3, ZarixConID,         u"ZarixConID",    u"KOV"},
    {8, 0, EndOfFields,        u"EndOfFields",   u""},
}};
// clang-format on

static_assert(layout_check::WellFormed(kCC, FixedMessageLength(EXCHANGE_KIND_CC)));
static_assert(layout_check::Consecutive(kCC));
static_assert(layout_check::WellFormed(kSR, FixedMessageLength(EXCHANGE_KIND_SR)));
static_assert(layout_check::Consecutive(kSR));

} // namespace

MessageLayout StatusLayout(LayoutId id) {
    switch (id) {
    case LayoutId::CC:
        return kCC;
    case LayoutId::SR:
        return kSR;
    default:
        return {};
    }
}

} // namespace mvr::xc
