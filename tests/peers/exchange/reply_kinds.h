#pragma once
// The texts a real exchange sends about a member's order besides its first answer, each
// under a name: fills, trade cancels and corrections, trade reports and their
// acknowledgements, cancels, releases, suspensions and changes, rejects of the member's
// requests about the order (its new order, cancel, change, quote request, trade report,
// quote, quote cancel), quote statuses, quote requests, alarms, depository messages and
// market status. The test exchange sends them, in the order a test names, in answer to an
// order whose client order id the test gave them for. One table holds them all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::peers {

// What the exchange keeps of a request it answers by a plan: a new order, or a cancel or
// change of one.
struct LiveOrder {
    std::string text;            // the request as the exchange took it
    std::string client_order_id; // without its filler
    unsigned order_number = 0;
    std::string order_date; // YYYYMMDD, the day the order number was given
    std::uint64_t volume = 0;
    std::uint64_t filled = 0;
    bool cancelled = false;
    unsigned last_trade = 0; // the order's latest trade, 0 when none
    std::uint64_t last_trade_qty = 0;

    std::uint64_t Remaining() const { return cancelled || filled >= volume ? 0 : volume - filled; }
};

// The whole new order (MB), cancel (MC) or change (MD) in `text`, given `order_number` at
// `timestamp`; none for any other text.
std::optional<LiveOrder> TakeRequest(std::string_view text, unsigned order_number,
                                     std::string_view timestamp);
// The client order id of a whole new order, cancel or change, without its filler; empty for
// any other text.
std::string RequestId(std::string_view text);

bool IsReplyKind(std::string_view name);
// Every name, separated by blanks.
std::string ReplyKindNames();

// The text of kind `name` about `order` at `timestamp`, which updates what the exchange
// keeps of the order; a new trade takes `next_trade` and counts it up. Empty for an unknown
// name, and for a kind about a new order when the request is none ("TR", the reject of the
// request itself, answers any).
std::string ReplyText(std::string_view name, LiveOrder& order, unsigned& next_trade,
                      std::string_view timestamp);

// The exchange's answer to the member's `cancel` (MC) of `order`, a new order it keeps: the
// order cancelled (TC) with what was left of it, under the cancel's ids. Empty when `cancel`
// is no whole cancel.
std::string MemberCancelText(std::string_view cancel, LiveOrder& order, std::string_view timestamp);

} // namespace mvr::peers
