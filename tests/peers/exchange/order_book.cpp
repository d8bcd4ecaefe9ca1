/*
 * Answers member texts with a book of accepted new orders. A new order gets the usual reply and is
 * kept only if that reply is an accepted report. A cancel is looked up by the order id it names
 * and answered from the kept order. Any other text, or one TakeRequest does not take, gets the
 * usual reply.
 */
#include "tests/peers/exchange/order_book.h"

#include "tests/peers/exchange/text_layouts.h"

#include <algorithm>

namespace mvr::peers {
namespace {

// Where a cancel (MC) names the order it cancels.
constexpr std::size_t kCancelledIdAt = 62;
constexpr std::size_t kIdWidth = 16;
// "Incorrect Order Number", "Order already canceled".
constexpr std::string_view kUnknownOrder = "035";
constexpr std::string_view kAlreadyCancelled = "037";

bool IsCode(std::string_view text, std::string_view code) {
    return text.substr(0, 2) == code;
}

} // namespace

// A capacity of zero becomes 1, so Keep always holds at least the newest order.
OrderBook::OrderBook(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string OrderBook::Answer(std::string_view text, const ReplyStamp& stamp) {
    auto request = TakeRequest(text, stamp.order_number, stamp.timestamp);
    if (request && IsCode(text, "MB")) {
        std::string reply = OrderReply(text, stamp);
        // A cut-short order is rejected (TR) and so never enters the book.
        if (IsCode(reply, "TB"))
            Keep(std::move(*request));
        return reply;
    }
    if (!request || !IsCode(text, "MC"))
        return OrderReply(text, stamp);
    const auto kept = orders_.find(Trimmed(text, kCancelledIdAt, kIdWidth));
    if (kept == orders_.end())
        return RejectOf(text, kUnknownOrder, stamp.timestamp);
    Kept& order = kept->second;
    if (order.order.cancelled) {
        // A repeat of the cancel that ended the order gets the stored answer back, not a reject.
        if (RequestId(text) == order.cancel_id)
            return order.cancel_answer;
        return RejectOf(text, kAlreadyCancelled, stamp.timestamp);
    }
    order.cancel_answer = MemberCancelText(text, order.order, stamp.timestamp);
    order.cancel_id = RequestId(text);
    return order.cancel_answer;
}

void OrderBook::Keep(LiveOrder order) {
    const unsigned long long serial = next_serial_++;
    std::string id = order.client_order_id;
    // A reused client order id replaces the earlier entry under a new serial.
    orders_.insert_or_assign(id, Kept{serial, std::move(order), {}, {}});
    arrival_.emplace_back(serial, std::move(id));
    while (arrival_.size() > capacity_) {
        const auto& [oldest, oldest_id] = arrival_.front();
        // The serial check spares a reused id. With capacity 2 and arrivals A(0), B(1), A(2), the
        // front entry is A with serial 0. orders_ holds A with serial 2, so A stays and only the
        // deque entry is popped.
        if (const auto it = orders_.find(oldest_id);
            it != orders_.end() && it->second.serial == oldest)
            orders_.erase(it);
        arrival_.pop_front();
    }
}

} // namespace mvr::peers
