#pragma once
// Execution reports from the gateway carry less than a FIX client expects: the trader
// completes them from its order cache (quantities, status, side, expiry) before delivery,
// and enters orders it never saw so that later reports find them.
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/order_cache.h"
#include "interfaces/message.h"

#include <string>
#include <string_view>

namespace mvr::trader {

struct ReportContext {
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    // False while the day's log is replayed: the cache learns, the message is left alone.
    bool live = true;
    // With an administrator account every member's reports arrive; only ours are corrected.
    bool use_admin = false;
    int record_user = -1, own_user = -1;
    bool zero_leaves_qty_on_cancel = false;
    bool time_in_force_cancel_rejects = false;
};

// A failure result comes with the text to report; a success may carry a note too.
struct Correction {
    HRESULT result = S_OK;
    std::u16string report;
};

Correction MVRCorrectOrder(OrderCache& cache, ExchangeCache& exchange, ISMessage* message,
                           const ReportContext& context);

// Fills quantities, average price, side and the stop price of an execution report from
// `entry` and the exchange cache, and updates `entry` from what the report states. `code`
// is the gateway's message code.
Correction MVRFillQtyAvgPx(ISMessage* message, OrderCacheEntry& entry, std::u16string_view code,
                           const ReportContext& context, const ExchangeCache& exchange);

// Enters the order of an execution report whose ClOrdID the cache does not know, and its
// venue and instrument in the exchange cache when they are new.
Correction MVRLostOrder(OrderCache& cache, ExchangeCache& exchange, ISMessage* message);

} // namespace mvr::trader
