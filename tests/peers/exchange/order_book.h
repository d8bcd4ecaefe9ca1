#pragma once
// The new orders an exchange holds once it has accepted them, so that it answers the
// member's cancel of one as the real exchange does: the order cancelled at the member's
// request (TC, cancel source 'C', which is what lets the gateway count the cancel answered)
// with what was left of it, under the cancel's ids. The same cancel taken again gets the same
// answer; another cancel of a cancelled order is rejected as already cancelled, and a cancel
// of an order the book does not hold (never taken, or among the oldest forgotten once more
// than its bound were taken) for an incorrect order number. Any other text gets the
// exchange's usual answer (order_replies.h).
#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/reply_kinds.h"

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace mvr::peers {

class OrderBook {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit OrderBook(std::size_t capacity = kDefaultCapacity);

    // The answer to the member's `text`, given the order number and clock of `stamp`; empty
    // for a text too short to carry the member's header.
    std::string Answer(std::string_view text, const ReplyStamp& stamp);

    std::size_t Size() const { return orders_.size(); }

private:
    void Keep(LiveOrder order);

    struct Kept {
        unsigned long long serial; // the order's place in the arrival order
        LiveOrder order;
        std::string cancel_id; // the cancel that ended it, and the answer it got
        std::string cancel_answer;
    };

    std::size_t capacity_;
    unsigned long long next_serial_ = 0;
    std::map<std::string, Kept, std::less<>> orders_; // by client order id
    // The ids as they came, oldest first, with their serials: an id taken again later is
    // not forgotten for its first arrival.
    std::deque<std::pair<unsigned long long, std::string>> arrival_;
};

} // namespace mvr::peers
