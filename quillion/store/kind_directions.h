#pragma once
// Which way a stored exchange message went, by its kind: outgoing (what a member sends to
// the exchange) or incoming (what the exchange sends). With `flag` set, the kinds that
// only some of the gateway's callers count (an order-entry kind and the reports and
// broadcasts that no order waits for) are left out; the log tool asks with flag 0.
#include "interfaces/exchange_kind.h"

#include <cstdint>

namespace mvr4::server {

constexpr bool IsOutgoingKind(std::int32_t kind, int flag) {
    switch (kind) {
    case EXCHANGE_KIND_MB:
    case EXCHANGE_KIND_MC:
    case EXCHANGE_KIND_MD:
    case EXCHANGE_KIND_MF:
    case EXCHANGE_KIND_MX:
    case EXCHANGE_KIND_MS:
    case EXCHANGE_KIND_MA:
    case EXCHANGE_KIND_ME:
    case EXCHANGE_KIND_MJ:
        return true;
    case EXCHANGE_KIND_MI:
        return flag == 0;
    default:
        return false;
    }
}

constexpr bool IsIncomingKind(std::int32_t kind, int flag) {
    switch (kind) {
    case EXCHANGE_KIND_TB:
    case EXCHANGE_KIND_TC:
    case EXCHANGE_KIND_TD:
    case EXCHANGE_KIND_TX:
    case EXCHANGE_KIND_TH:
    case EXCHANGE_KIND_TR:
    case EXCHANGE_KIND_TS:
    case EXCHANGE_KIND_TA:
    case EXCHANGE_KIND_TJ:
    case EXCHANGE_KIND_TP:
        return true;
    case EXCHANGE_KIND_TF:
    case EXCHANGE_KIND_TL:
    case EXCHANGE_KIND_CA:
    case EXCHANGE_KIND_CD:
    case EXCHANGE_KIND_CC:
    case EXCHANGE_KIND_CB:
    case EXCHANGE_KIND_CH:
    case EXCHANGE_KIND_TU:
    case EXCHANGE_KIND_CS:
    case EXCHANGE_KIND_TK:
    case EXCHANGE_KIND_TN:
    case EXCHANGE_KIND_TM:
    case EXCHANGE_KIND_TO:
        return flag == 0;
    default:
        return false;
    }
}

} // namespace mvr4::server
