/*
 * Builds the exchange's fixed-width texts from a layout. ComposeText starts from blanks of the
 * layout's length and writes the code, then the copied fields, then the fixed values, then the
 * stamps, so a later write wins where fields overlap. Put clips every write, and StampText turns
 * each stamp into digits, the clock or a derived id.
 */
#include "tests/peers/exchange/text_layouts.h"

#include <algorithm>
#include <cstdio>

namespace mvr::peers {
namespace {

constexpr std::size_t kDerivedIdWidth = 16;

// The member's id of another message about the order: the order's id and a letter for the
// kind of message, within the id's width.
std::string DerivedId(std::string_view order_id, char kind) {
    // Keeps at most 15 characters so the kind letter still fits the 16-character field; "ABC"
    // gives "ABCC" for a cancel.
    std::string id(order_id.substr(0, kDerivedIdWidth - 1));
    id.push_back(kind);
    return id;
}

std::string StampText(Stamp what, const StampValues& v) {
    switch (what) {
    case Stamp::OrderNumberDate:
        // Eight digits of the number, then the date's first eight characters.
        return ZeroPadded(v.order_number, 8) + v.order_date.substr(0, 8);
    case Stamp::OrderNumber:
        return ZeroPadded(v.order_number, 8);
    case Stamp::LongOrderNumber:
        return ZeroPadded(v.order_number, 12);
    case Stamp::Timestamp:
        return v.timestamp;
    case Stamp::LeavesQty:
        return ZeroPadded(v.leaves, 12);
    case Stamp::LastQty:
        return ZeroPadded(v.last_qty, 12);
    case Stamp::TradeNumber:
        return ZeroPadded(v.trade_number, 6);
    case Stamp::CancelId:
        return DerivedId(v.client_order_id, 'C');
    case Stamp::ReplaceId:
        return DerivedId(v.client_order_id, 'R');
    case Stamp::QuoteRequestId:
        return DerivedId(v.client_order_id, 'Q');
    case Stamp::TradeReportId:
        return DerivedId(v.client_order_id, 'T');
    case Stamp::QuoteId:
        return DerivedId(v.client_order_id, 'A');
    }
    // Only a value outside the enum reaches this; Put of an empty value leaves the text as it was.
    return {};
}

} // namespace

void Put(std::string& text, std::size_t at, std::string_view value) {
    // Writing past the end does nothing, and the value is cut to the room left, so the text keeps
    // its length.
    if (at >= text.size())
        return;
    value = value.substr(0, text.size() - at);
    text.replace(at, value.size(), value);
}

std::string ZeroPadded(std::uint64_t value, std::size_t width) {
    char digits[32];
    // Any 64-bit value fits in 20 digits, so the last `width` of them pad or cut it: 42 at width 6
    // gives 000042, and 1234567 gives 234567.
    const int n =
        std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(value));
    const std::string_view all(digits, static_cast<std::size_t>(n));
    return std::string(all.substr(all.size() - std::min(width, all.size())));
}

std::string_view Trimmed(std::string_view text, std::size_t at, std::size_t width) {
    if (at >= text.size())
        return {};
    std::string_view field = text.substr(at, width);
    const auto end = field.find_last_not_of(' ');
    // An all-blank field gives an empty view.
    return end == std::string_view::npos ? std::string_view{} : field.substr(0, end + 1);
}

std::string ComposeText(const TextLayout& layout, std::string_view source,
                        const StampValues& values) {
    std::string text(layout.length, ' ');
    Put(text, 0, layout.code);
    for (const auto& copy : layout.copies) {
        // A field starting past the source's end stays blank; one running past it copies only what
        // the source has.
        if (copy.from < source.size())
            Put(text, copy.to, source.substr(copy.from, copy.width));
    }
    for (const auto& fixed : layout.fixed)
        Put(text, fixed.at, fixed.value);
    for (const auto& stamped : layout.stamped)
        Put(text, stamped.at, StampText(stamped.what, values));
    return text;
}

} // namespace mvr::peers
