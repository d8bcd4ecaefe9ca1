#pragma once
// The exchange's answer to an order text on what the text alone tells: an accepted-order
// report for a new order, and a reject that carries the original text for anything else. A
// cancel is answered by what the exchange holds of the order (order_book.h). The member's own
// reference fields (the stamped signature characters, member, trader, member sequence number and
// client order id) come back unchanged, so the gateway delivers the report to the broker that sent
// the order and the broker can match it.
#include <string>
#include <string_view>

namespace mvr::peers {

struct TextLayout;

// What the exchange adds of its own: the order number it gives and its clock.
struct ReplyStamp {
    unsigned order_number = 0;
    std::string timestamp; // YYYYMMDDHHMMSSffffff, 20 characters
};

// The report text; empty for a text too short to carry the member's header.
std::string OrderReply(std::string_view order, const ReplyStamp& stamp);

// The exchange's reject (TR) of `original` for the three-digit `reason`, at `timestamp`;
// empty for a text too short to carry the member's header.
std::string RejectOf(std::string_view original, std::string_view reason,
                     std::string_view timestamp);

// The layout of the accepted-order report (TB) of a new order.
const TextLayout& AcceptedLayout();

// The exchange clock as a report carries it, in UTC.
std::string ReportTimestamp();

} // namespace mvr::peers
