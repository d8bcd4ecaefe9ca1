#pragma once
// How the exchange writes a text of its own from a member's message: fields copied from that
// message, fields the exchange fixes, and fields it fills in itself (its order number, its
// clock, quantities and numbers it keeps for the order). Every kind of text is one table of
// these, with the positions of the exchange's fixed-width layout.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mvr::peers {

// A field copied from the member's message.
struct Copy {
    std::size_t from;
    std::size_t to;
    std::size_t width;
};
// A field the exchange fixes.
struct Fixed {
    std::size_t at;
    std::string_view value;
};

// A field the exchange fills in itself.
enum class Stamp {
    OrderNumberDate, // 16: the order number it gave (8 digits) and the day it gave it
    OrderNumber,     // 8: the order number alone
    LongOrderNumber, // 12: the order number in twelve digits
    Timestamp,       // 20: its clock
    LeavesQty,       // 12: what is left of the order once this text is counted
    LastQty,         // 12: the quantity this text is about (a trade's, a cancel's)
    TradeNumber,     // 6: the trade this text is about
    CancelId,        // 16: the member's id for a cancel of the order
    ReplaceId,       // 16: the member's id for a change of the order
    QuoteRequestId,  // 16: the member's id for a quote request on the order's instrument
    TradeReportId,   // 16: the member's id for a trade report on it
    QuoteId,         // 16: the member's id for a quote on it
};
struct Stamped {
    std::size_t at;
    Stamp what;
};

struct TextLayout {
    std::string_view code;
    std::size_t length;
    std::span<const Copy> copies;
    std::span<const Fixed> fixed;
    std::span<const Stamped> stamped;
};

// The values of the stamps for one text.
struct StampValues {
    unsigned order_number = 0;
    std::string order_date; // YYYYMMDD, the day the order number was given
    std::string timestamp;  // YYYYMMDDHHMMSSffffff, 20 characters
    std::uint64_t leaves = 0;
    std::uint64_t last_qty = 0;
    unsigned trade_number = 0;
    std::string client_order_id; // the order's own, without its filler
};

// The text of `layout` filled from `source`: blanks where nothing is written; a field beyond
// the source's end is left blank, and no value makes the text longer.
std::string ComposeText(const TextLayout& layout, std::string_view source,
                        const StampValues& values);

// Writes over the text's blanks; a value never makes the text longer.
void Put(std::string& text, std::size_t at, std::string_view value);
// `value` in `width` digits, zeros in front, cut to its last `width` digits.
std::string ZeroPadded(std::uint64_t value, std::size_t width);
// The characters from `at`, at most `width`, without the blanks after them.
std::string_view Trimmed(std::string_view text, std::size_t at, std::size_t width);

} // namespace mvr::peers
