#pragma once
// The trader's picture of the client's orders: one entry per order chain, found by every
// ClOrdID of the chain. Entries are never removed while the trader lives. The host's thread
// enters orders while notification threads read them, so every operation takes the lock.
#include "components/trader-gateway/application_check.h"
#include "interfaces/message.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mvr::trader {

struct OrderCacheEntry {
    MessageType type = UNKNOWN_MESSAGE_TYPE;
    std::u16string cl_ord_id, orig_cl_ord_id, security_id, venue, side, time_in_force;
    std::int32_t order_qty = 0;
    // Starts at the order quantity: nothing is filled before the first execution report.
    std::int32_t leaves_qty = 0;
    std::u16string ord_status, expire_time, avg_px;
};

// An order first seen in an execution report, as the report describes it.
struct LostOrder {
    std::u16string cl_ord_id;
    std::optional<std::u16string> orig_cl_ord_id;
    std::u16string venue, security_id;
    std::optional<std::u16string> side;
    std::optional<std::int32_t> order_qty;
};

// The venue a client order names: ExDestination, else SecurityExchange, else ZarixVenueID.
std::optional<std::u16string> OrderVenue(ISMessage* message);

enum class OrderOutcome { send, duplicate, refused };

struct OrderDecision {
    OrderOutcome outcome = OrderOutcome::send;
    Refusal refusal;                   // when refused
    std::vector<std::u16string> notes; // worth a trace
};

// The last look at a live order before it is entered: `entry` is the chain's entry as the
// request leaves it (a cancel or replace still shows the chain's quantities before it).
// A refusal leaves the cache as it was.
using OrderVetting = std::function<std::optional<Refusal>(const OrderCacheEntry& entry)>;

class OrderCache {
public:
    // Checks a client order (new, cancel or replace) and enters it. `live` is false while
    // the day's log is replayed: nothing is refused then, a faulty order is only skipped.
    // `vet` runs on live orders only, under the cache's lock.
    OrderDecision Enter(ISMessage* message, MessageType type, std::u16string_view cl_ord_id,
                        bool poss_dup, bool live, const OrderVetting& vet = {});

    // Enters an order the client sent before the trader knew of it. False when it names an
    // OrigClOrdID the cache does not hold: nothing is entered then.
    bool EnterLost(const LostOrder& order);

    // The request `cl_ord_id` was refused on its way out (`why`): it reached no gateway, or
    // none that answered it. Sent again with PossDup it is refused again with the same
    // reason, so a client that missed the first refusal hears it rather than nothing.
    void NotSent(std::u16string_view cl_ord_id, std::u16string_view why);

    // Runs `change` on the entry of `cl_ord_id` under the lock; false when there is none.
    bool Update(std::u16string_view cl_ord_id, const std::function<void(OrderCacheEntry&)>& change);

    std::optional<OrderCacheEntry> Find(std::u16string_view cl_ord_id) const;
    std::size_t size() const;
    void Clear();

private:
    std::optional<std::size_t> Position(std::u16string_view cl_ord_id) const;

    mutable std::mutex mutex_;
    std::vector<OrderCacheEntry> entries_;
    std::map<std::u16string, std::size_t, std::less<>> index_;
    std::map<std::u16string, std::u16string, std::less<>> not_sent_;
};

} // namespace mvr::trader
