#pragma once
// The gateway's status messages (security status, system status, market status, security
// prices, bonds and security information) fill the exchange cache that client orders are
// checked against. Each handler takes the parsed message of one status text.
#include "components/trader-gateway/exchange_cache.h"
#include "components/trader-gateway/execution_report.h"
#include "interfaces/message.h"

#include <optional>
#include <string_view>

namespace mvr::trader {

// A missing field is reported and ends the handler with S_FALSE, the cache unchanged: a
// faulty status must not cost the client the message behind it.
Correction MVRSecurityStatus(ExchangeCache& cache, ISMessage* message);
Correction MVRSystemStatus(ExchangeCache& cache, ISMessage* message);
Correction MVRMarketStatus(ExchangeCache& cache, ISMessage* message);
Correction MVRSecurityPrices(ExchangeCache& cache, ISMessage* message);
Correction MVRBondsInfo(ExchangeCache& cache, ISMessage* message);
Correction MVRSecurityInfo(ExchangeCache& cache, ISMessage* message);

using StatusHandler = Correction (*)(ExchangeCache&, ISMessage*);

struct StatusHandlerEntry {
    std::u16string_view name;
    StatusHandler handler;
};

// The handler of a gateway text: "C" and the letter of the status; nullopt for any other.
std::optional<StatusHandlerEntry> StatusHandlerFor(std::u16string_view gateway_text);

} // namespace mvr::trader
