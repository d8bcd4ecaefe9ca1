#include "tests/peers/exchange/order_replies.h"

#include "tests/peers/exchange/text_layouts.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace mvr::peers {
namespace {

struct ReplyLayout {
    std::string_view order_code;
    std::size_t order_length; // an order cut shorter is rejected
    TextLayout reply;
};

// Every copy table starts with the member's header: the stamped characters 2-5, member,
// trader, member sequence number and venue.

// New order (MB) -> accepted (TB): the order's terms, its client order id and the
// identifiers of client, decision maker and executing trader. The order source 'C' says the
// order came from the member's system, which is what lets the gateway count it answered.
constexpr Copy kNewOrderCopies[] = {
    {2, 2, 4},     {7, 7, 4},     {11, 11, 5},    {16, 16, 6},    {22, 22, 4},   {27, 26, 1},
    {26, 27, 1},   {28, 28, 1},   {29, 29, 12},   {41, 41, 1},    {42, 42, 1},   {43, 43, 15},
    {58, 58, 1},   {59, 59, 3},   {62, 62, 9},    {71, 71, 12},   {83, 83, 12},  {71, 107, 12},
    {119, 140, 3}, {146, 167, 8}, {154, 175, 16}, {170, 191, 25}, {201, 216, 4}, {205, 220, 1},
    {206, 221, 1}, {195, 255, 6}, {207, 261, 1},  {208, 262, 45},
};
constexpr Fixed kNewOrderFixed[] = {
    {6, "C"}, {95, "000000000000"}, {119, "000000000"}, {222, "C"}, {239, "O "}};
constexpr Stamped kNewOrderStamps[] = {{223, Stamp::OrderNumberDate}, {307, Stamp::Timestamp}};

// Reject (TR): the member's header, the reason and the original text (at most 400
// characters) after it, with the id it carries where the reject repeats it.
constexpr Copy kRejectCopies[] = {{2, 2, 4}, {7, 7, 4}, {11, 11, 5}, {16, 16, 6}, {22, 22, 4}};
constexpr Fixed kRejectFixed[] = {{6, "C"}};
constexpr Stamped kRejectStamps[] = {{447, Stamp::Timestamp}};
constexpr TextLayout kReject{"TR", 467, kRejectCopies, kRejectFixed, kRejectStamps};
constexpr std::size_t kRejectReasonAt = 26;
constexpr std::size_t kRejectOriginalAt = 47;
constexpr std::size_t kRejectOriginalWidth = 400;
constexpr std::size_t kRejectClientOrderIdAt = 29;
// The exchange's catch-all reason.
constexpr std::string_view kUnidentifiedReason = "100";

// Where the member's messages carry the id of what they ask for, which a reject echoes.
struct ClientOrderId {
    std::string_view code;
    std::size_t at;
};
constexpr std::array<ClientOrderId, 8> kClientOrderIds{{{"MB", 154},
                                                        {"MC", 78},
                                                        {"MD", 147},
                                                        {"MS", 27},
                                                        {"MJ", 58},
                                                        {"MI", 67},
                                                        {"MA", 108},
                                                        {"ME", 53}}};
constexpr std::size_t kClientOrderIdWidth = 16;

constexpr TextLayout kAccepted{"TB", 327, kNewOrderCopies, kNewOrderFixed, kNewOrderStamps};

// A cancel is answered by what the exchange holds of the order it names (order_book.h).
constexpr std::array<ReplyLayout, 1> kReplies{{
    {"MB", 253, kAccepted},
}};

// The member's header runs to the venue: shorter texts carry no reference to echo.
constexpr std::size_t kHeaderLength = 26;

// The answer to an order of its kind and whole length; none for anything else.
const ReplyLayout* LayoutFor(std::string_view order) {
    for (const auto& layout : kReplies) {
        if (order.substr(0, 2) == layout.order_code && order.size() >= layout.order_length)
            return &layout;
    }
    return nullptr;
}

} // namespace

std::string RejectOf(std::string_view original, std::string_view reason,
                     std::string_view timestamp) {
    if (original.size() < kHeaderLength)
        return {};
    StampValues values;
    values.timestamp = std::string(timestamp);
    std::string text = ComposeText(kReject, original, values);
    Put(text, kRejectReasonAt, reason.substr(0, 3));
    for (const auto& id : kClientOrderIds) {
        if (original.substr(0, 2) == id.code && id.at < original.size())
            Put(text, kRejectClientOrderIdAt, original.substr(id.at, kClientOrderIdWidth));
    }
    Put(text, kRejectOriginalAt, original.substr(0, kRejectOriginalWidth));
    return text;
}

std::string OrderReply(std::string_view order, const ReplyStamp& stamp) {
    if (order.size() < kHeaderLength)
        return {};
    const ReplyLayout* layout = LayoutFor(order);
    if (!layout)
        return RejectOf(order, kUnidentifiedReason, stamp.timestamp);
    StampValues values;
    values.order_number = stamp.order_number;
    values.order_date = stamp.timestamp.substr(0, 8);
    values.timestamp = stamp.timestamp;
    return ComposeText(layout->reply, order, values);
}

const TextLayout& AcceptedLayout() {
    return kAccepted;
}

std::string ReportTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char out[96]; // room for any int the fields could hold
    std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d%06lld", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros));
    return out;
}

} // namespace mvr::peers
