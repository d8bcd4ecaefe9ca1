#pragma once
// A client's order (new, cancel or replace) checked and completed before it is formatted
// for the exchange: its venue and instrument must be known from the gateway's statuses,
// and the fields the exchange needs are set (MaxFloor, SecurityID, bond prices, venue,
// stop market). The order is then entered in the order cache.
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/order_cache.h"
#include "interfaces/message.h"

#include <string_view>

namespace mvr::trader {

struct NewOrderRequest {
    ISMessage* message = nullptr;
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    std::u16string_view cl_ord_id;
    bool poss_dup = false;
    // False while the day's log is replayed: the caches learn, the message is left alone
    // and nothing is refused.
    bool live = true;
    std::u16string_view scheduler; // for the notes
};

// The kinds of order the order cache follows and MVRNewOrder takes: new, cancel, replace.
bool IsOrder(MessageType type);
// The client messages the trader sends to the gateway: those the exchange codec formats.
bool IsForGateway(MessageType type);

// Without an exchange cache (a link with no exchange behind it, which sends no statuses)
// venue and instrument are taken as the client names them.
OrderDecision MVRNewOrder(OrderCache& orders, const ExchangeCache* exchange,
                          const NewOrderRequest& request);

} // namespace mvr::trader
