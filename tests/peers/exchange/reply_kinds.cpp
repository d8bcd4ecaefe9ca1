#include "tests/peers/exchange/reply_kinds.h"

#include "tests/peers/exchange/order_replies.h"
#include "tests/peers/exchange/text_layouts.h"

#include <algorithm>
#include <array>
#include <span>

namespace mvr::peers {
namespace {

// Positions of the new order (MB) that the texts below copy.
constexpr std::size_t kOrderVolumeAt = 71;
constexpr std::size_t kVolumeWidth = 12;
constexpr std::size_t kOrderIdWidth = 16;

// The requests a plan answers: their length, where they carry their client order id, and the
// reason the exchange gives when it rejects one (price below floor, order already matched, no
// field changed).
struct Request {
    std::string_view code;
    std::size_t length;
    std::size_t id_at;
    std::string_view reject_reason;
};
constexpr std::array<Request, 3> kRequests{
    {{"MB", 253, 154, "025"}, {"MC", 138, 78, "036"}, {"MD", 244, 147, "076"}}};

const Request* RequestOf(std::string_view text) {
    for (const auto& request : kRequests) {
        if (text.substr(0, 2) == request.code && text.size() >= request.length)
            return &request;
    }
    return nullptr;
}

bool IsNewOrder(std::string_view text) {
    const Request* request = RequestOf(text);
    return request && request->code == "MB";
}

// How a text changes what the exchange keeps of the order, and which quantities it carries.
enum class Effect {
    None,        // the order as it stands
    FillHalf,    // a new trade for half of what is left
    FillRest,    // a new trade for all that is left
    UndoTrade,   // the order's latest trade taken back
    RepeatTrade, // the order's latest trade told again
    Report,      // a trade report for the order's whole volume, outside the order's book
    Cancel,      // the order ends; the text tells what was left of it
};

struct ReplyKind {
    std::string_view name;
    // Made from the new order; null: the request itself, rejected for its kind's reason.
    const TextLayout* layout;
    std::span<const Fixed> marks = {}; // what sets this kind apart, over the layout
    Effect effect = Effect::None;
    // A reject (TR) of the text the layout makes, for this reason; empty: no reject.
    std::string_view reject_reason = {};
    // Where the variable depository text goes (TS, TU, CS), 0 for a text without one.
    std::size_t depository_at = 0;
};

// The member's header: the characters the gateway stamped, message source, member, trader,
// member sequence number and venue. Every text about the order names its broker by it.
constexpr Copy kHeader{2, 2, 24};
// The same without the venue, for texts that carry the venue elsewhere.
constexpr Copy kHeaderToVenue{2, 2, 20};
// A side's four MiFID identifiers, none of them given.
constexpr std::string_view kNoIds = "0000000000X0000000000X0000000000X0000000000";

// Trade (TF): a fill of the order, with its contra trader, on the main board in continuous
// trading; the trade status and order status marks say which.
constexpr Copy kTradeCopies[] = {
    kHeader,      {26, 26, 1},   {154, 27, 16}, {29, 59, 12},   {41, 72, 1},
    {42, 73, 1},  {201, 74, 4},  {205, 78, 1},  {206, 79, 1},   {146, 97, 8},
    {62, 119, 9}, {43, 128, 15}, {58, 143, 1},  {59, 144, 3},   {28, 147, 1},
    {62, 160, 9}, {195, 198, 6}, {207, 234, 1}, {208, 235, 45},
};
constexpr Fixed kTradeFixed[] = {{6, "C"},   {71, "N"},  {80, "C"},  {169, "M002"}, {173, "TRD02"},
                                 {204, "M"}, {205, "C"}, {206, "T"}, {219, "R"},    {280, "0000"}};
constexpr Stamped kTradeStamps[] = {{81, Stamp::OrderNumberDate},
                                    {107, Stamp::LeavesQty},
                                    {148, Stamp::LastQty},
                                    {178, Stamp::TradeNumber},
                                    {326, Stamp::Timestamp}};
constexpr TextLayout kTrade{"TF", 346, kTradeCopies, kTradeFixed, kTradeStamps};

constexpr Fixed kFilled[] = {{105, "O "}, {209, "  "}};
constexpr Fixed kFilledInFull[] = {{105, "M "}, {209, "  "}};
constexpr Fixed kTradeCancelled[] = {{105, "O "}, {209, "X "}};
constexpr Fixed kTradeUpdated[] = {{105, "O "}, {209, "U "}};
constexpr Fixed kTradeUpdatedWhenDone[] = {{105, "M "}, {209, "U "}};
constexpr Fixed kTradeApproved[] = {{105, "O "}, {209, "A "}};
// Reported trades: the order relation 'R'; from the market a trade capture report, from the
// member's own report an acknowledgement, by its status.
constexpr Fixed kTradeReported[] = {{71, "R"}, {204, "M"}, {209, "  "}};
constexpr Fixed kReportAcknowledgedA[] = {{71, "R"}, {204, "C"}, {209, "A "}};
constexpr Fixed kReportAcknowledgedC[] = {{71, "R"}, {204, "C"}, {209, "C "}};
constexpr Fixed kReportAcknowledgedD[] = {{71, "R"}, {204, "C"}, {209, "D "}};
constexpr Fixed kReportAcknowledgedE[] = {{71, "R"}, {204, "C"}, {209, "E "}};
constexpr Fixed kReportAcknowledgedL[] = {{71, "R"}, {204, "C"}, {209, "L "}};

// Order cancelled (TC) by the market: what was left of the order, the order status and the
// source say whether it was cancelled, released, restated or suspended.
constexpr Copy kCancelledCopies[] = {kHeader,      {26, 26, 1},   {154, 43, 16},
                                     {29, 59, 12}, {43, 71, 15},  {58, 86, 1},
                                     {59, 87, 3},  {146, 106, 8}, {195, 191, 6}};
constexpr Fixed kCancelledFixed[] = {{6, "C"}, {126, "000000000"}, {139, "C"}};
constexpr Stamped kCancelledStamps[] = {
    {90, Stamp::OrderNumberDate}, {114, Stamp::LeavesQty}, {197, Stamp::Timestamp}};
constexpr TextLayout kCancelled{"TC", 217, kCancelledCopies, kCancelledFixed, kCancelledStamps};

constexpr Fixed kCancelledByMarket[] = {{135, "X "}, {137, "M"}};
// The member's own cancel: its references (the gateway's stamp, member, trader and member
// sequence number, as any answer to a request carries its request's), its ids, its note and
// list, and the mark that completes it.
constexpr Copy kMemberCancelCopies[] = {
    kHeader, {62, 27, 16}, {78, 43, 16}, {107, 166, 25}, {132, 191, 6}};
constexpr Fixed kCancelledByMember[] = {{135, "X "}, {137, "C"}};
constexpr Fixed kReleased[] = {{135, "O "}, {137, "M"}};
constexpr Fixed kRestated[] = {{135, "O "}, {137, " "}};
constexpr Fixed kSuspended[] = {{135, "I "}, {137, "M"}};

// Order changed (TD): the member's replace, with the new id and its full terms, or a change
// the exchange made itself, whose unchanged one-character terms stay blank.
constexpr Copy kReplacedCopies[] = {
    kHeader,        {26, 26, 1},   {43, 27, 15},  {58, 42, 1},   {59, 43, 3},   {62, 62, 9},
    {71, 71, 12},   {83, 83, 12},  {29, 128, 12}, {41, 140, 1},  {42, 141, 1},  {146, 144, 8},
    {154, 152, 16}, {201, 209, 4}, {205, 213, 1}, {206, 214, 1}, {207, 239, 1}, {208, 240, 43},
};
constexpr Copy kChangedCopies[] = {
    kHeader,      {26, 26, 1},   {43, 27, 15},   {58, 42, 1},   {59, 43, 3},
    {62, 62, 9},  {71, 71, 12},  {83, 83, 12},   {29, 128, 12}, {41, 140, 1},
    {42, 141, 1}, {146, 144, 8}, {154, 168, 16}, {207, 239, 1}, {208, 240, 43},
};
constexpr Fixed kChangeFixed[] = {
    {6, "C"}, {95, "000000000000"}, {119, "000000000"}, {142, "LD"}, {216, "O "}};
constexpr Stamped kReplacedStamps[] = {{46, Stamp::OrderNumberDate},
                                       {107, Stamp::LeavesQty},
                                       {168, Stamp::ReplaceId},
                                       {283, Stamp::Timestamp}};
constexpr Stamped kChangedStamps[] = {
    {46, Stamp::OrderNumberDate}, {107, Stamp::LeavesQty}, {283, Stamp::Timestamp}};
constexpr TextLayout kReplaced{"TD", 303, kReplacedCopies, kChangeFixed, kReplacedStamps};
constexpr TextLayout kChanged{"TD", 303, kChangedCopies, kChangeFixed, kChangedStamps};
constexpr Fixed kByMember[] = {{215, "C"}};
constexpr Fixed kByExchange[] = {{215, " "}};

// The member's requests about the order, as the exchange rejects them: a cancel (MC), a
// change (MD), a quote request (MJ), a cross trade report (MI), a quote (MA) and a quote
// cancel (ME).
constexpr Copy kCancelRequestCopies[] = {kHeader,     {26, 26, 1}, {43, 27, 15},
                                         {58, 42, 1}, {59, 43, 3}, {154, 62, 16}};
constexpr Fixed kCancelRequestFixed[] = {{94, "C"}, {95, "000000000000"}};
constexpr Stamped kCancelRequestStamps[] = {{46, Stamp::OrderNumberDate}, {78, Stamp::CancelId}};
constexpr TextLayout kCancelRequest{"MC", 138, kCancelRequestCopies, kCancelRequestFixed,
                                    kCancelRequestStamps};

constexpr Copy kChangeRequestCopies[] = {
    kHeader,        {26, 26, 1},   {43, 27, 15},  {58, 42, 1},   {59, 43, 3},   {62, 62, 9},
    {71, 71, 12},   {83, 83, 12},  {29, 107, 12}, {41, 119, 1},  {42, 120, 1},  {146, 123, 8},
    {154, 131, 16}, {201, 194, 4}, {205, 198, 1}, {206, 199, 1}, {207, 200, 1}, {208, 201, 43},
};
constexpr Fixed kChangeRequestFixed[] = {{95, "000000000000"}, {121, "LD"}};
constexpr Stamped kChangeRequestStamps[] = {{46, Stamp::OrderNumberDate}, {147, Stamp::ReplaceId}};
constexpr TextLayout kChangeRequest{"MD", 244, kChangeRequestCopies, kChangeRequestFixed,
                                    kChangeRequestStamps};

constexpr Copy kQuoteRequestCopies[] = {kHeader,     {28, 26, 1}, {43, 27, 15},
                                        {58, 42, 1}, {59, 43, 3}, {71, 46, 12}};
constexpr Stamped kQuoteRequestStamps[] = {{58, Stamp::QuoteRequestId}};
constexpr TextLayout kQuoteRequest{"MJ", 74, kQuoteRequestCopies, {}, kQuoteRequestStamps};

// Both sides the member's own: the order's member, trader and account.
constexpr Copy kCrossReportCopies[] = {
    kHeader,    {26, 26, 1}, {43, 27, 15},  {58, 42, 1}, {59, 43, 3},  {62, 46, 9},   {71, 55, 12},
    {7, 83, 4}, {11, 87, 5}, {29, 136, 12}, {7, 155, 4}, {11, 159, 5}, {29, 208, 12},
};
constexpr Fixed kCrossReportFixed[] = {
    {92, "0"},  {93, kNoIds}, {148, "N"}, {153, "O"}, {154, "0"}, {164, "0"}, {165, kNoIds},
    {220, "N"}, {225, "O"},   {226, "0"}, {227, "0"}, {228, "0"}, {231, "N"}};
constexpr Stamped kCrossReportStamps[] = {{67, Stamp::TradeReportId}, {238, Stamp::Timestamp}};
constexpr TextLayout kCrossReport{"MI", 258, kCrossReportCopies, kCrossReportFixed,
                                  kCrossReportStamps};

// A bid of the order's size at its price.
constexpr Copy kQuoteCopies[] = {kHeader,       {28, 26, 1},   {29, 27, 12},  {43, 39, 15},
                                 {58, 54, 1},   {59, 55, 3},   {62, 58, 9},   {71, 67, 12},
                                 {201, 149, 4}, {207, 153, 1}, {208, 154, 43}};
constexpr Stamped kQuoteStamps[] = {{100, Stamp::OrderNumber}, {108, Stamp::QuoteId}};
constexpr TextLayout kQuote{"MA", 197, kQuoteCopies, {}, kQuoteStamps};

constexpr Copy kQuoteCancelCopies[] = {kHeader, {43, 26, 15}, {58, 41, 1}, {59, 42, 3}};
constexpr Stamped kQuoteCancelStamps[] = {{45, Stamp::OrderNumber}, {53, Stamp::QuoteId}};
constexpr TextLayout kQuoteCancel{"ME", 94, kQuoteCancelCopies, {}, kQuoteCancelStamps};

// Quote status (TA) of the member's bid of the order's size at its price, active.
constexpr Copy kQuoteStatusCopies[] = {kHeader,       {28, 26, 1},   {29, 27, 12},  {43, 39, 15},
                                       {58, 54, 1},   {59, 55, 3},   {71, 58, 12},  {62, 70, 9},
                                       {201, 150, 4}, {207, 169, 1}, {208, 170, 43}};
constexpr Fixed kQuoteStatusFixed[] = {{6, "C"}, {149, "A"}, {154, "C"}};
constexpr Stamped kQuoteStatusStamps[] = {
    {100, Stamp::OrderNumber}, {108, Stamp::QuoteId}, {213, Stamp::Timestamp}};
constexpr TextLayout kQuoteStatus{"TA", 233, kQuoteStatusCopies, kQuoteStatusFixed,
                                  kQuoteStatusStamps};

// Quote requests on the order's instrument for its size: confirmed (TJ), executed (TP), and
// the information to a market maker (TK). A reason other than "000" makes it a rejection.
constexpr Copy kQuoteConfirmCopies[] = {kHeaderToVenue, {22, 25, 4}, {28, 29, 1}, {43, 30, 15},
                                        {58, 45, 1},    {59, 46, 3}, {71, 49, 12}};
constexpr Fixed kQuoteConfirmFixed[] = {{77, "C"}};
constexpr Stamped kQuoteConfirmStamps[] = {{61, Stamp::QuoteRequestId}, {78, Stamp::Timestamp}};
constexpr TextLayout kQuoteConfirm{"TJ", 98, kQuoteConfirmCopies, kQuoteConfirmFixed,
                                   kQuoteConfirmStamps};
constexpr Fixed kQuoteConfirmed[] = {{22, "000"}};
constexpr Fixed kQuoteConfirmRefused[] = {{22, "129"}};

constexpr Copy kQuoteExecutionCopies[] = {kHeaderToVenue, {22, 26, 4}, {28, 30, 1}, {43, 31, 15},
                                          {58, 46, 1},    {59, 47, 3}, {71, 50, 12}};
constexpr Stamped kQuoteExecutionStamps[] = {{62, Stamp::QuoteRequestId}, {78, Stamp::Timestamp}};
constexpr TextLayout kQuoteExecution{"TP", 98, kQuoteExecutionCopies, {}, kQuoteExecutionStamps};
constexpr Fixed kQuoteExecuted[] = {{22, "0"}, {23, "000"}};
constexpr Fixed kQuoteExecutionRefused[] = {{22, "1"}, {23, "129"}};

constexpr Copy kQuoteInfoCopies[] = {kHeader,      {28, 26, 1}, {43, 27, 15},
                                     {43, 42, 12}, {59, 54, 3}, {71, 57, 12}};
constexpr Stamped kQuoteInfoStamps[] = {{69, Stamp::QuoteRequestId}, {85, Stamp::Timestamp}};
constexpr TextLayout kQuoteInfo{"TK", 105, kQuoteInfoCopies, {}, kQuoteInfoStamps};

// Alarms on the order's instrument: a manual suspension (TN) and a missing bid price (TM).
constexpr Copy kSuspensionCopies[] = {kHeader, {43, 27, 15}, {43, 42, 12}, {59, 54, 3}};
constexpr Fixed kSuspensionFixed[] = {{6, "C"}, {26, "M"}, {57, "1"}, {58, "1"}, {59, "1"}};
constexpr Stamped kAlarmStamps[] = {{60, Stamp::Timestamp}};
constexpr TextLayout kSuspension{"TN", 80, kSuspensionCopies, kSuspensionFixed, kAlarmStamps};

constexpr Copy kPriceAlarmCopies[] = {kHeader, {43, 26, 15}, {43, 41, 12}, {59, 53, 3}};
constexpr Fixed kPriceAlarmFixed[] = {{6, "C"}, {56, "A"}, {57, "2"}};
constexpr Stamped kPriceAlarmStamps[] = {{58, Stamp::Timestamp}};
constexpr TextLayout kPriceAlarm{"TM", 78, kPriceAlarmCopies, kPriceAlarmFixed, kPriceAlarmStamps};

// Depository confirm (TS) and trade (TU) of the order, and a depository broadcast (CS) of
// its venue, each with a depository text after its length.
constexpr Copy kDepositoryCopies[] = {kHeader, {154, 39, 16}};
constexpr Fixed kDepositoryFixed[] = {{6, "C"}, {26, "C"}};
constexpr Stamped kDepositoryStamps[] = {{27, Stamp::LongOrderNumber}};
constexpr TextLayout kDepositoryConfirm{"TS", 65, kDepositoryCopies, kDepositoryFixed,
                                        kDepositoryStamps};
constexpr TextLayout kDepositoryTrade{"TU", 65, kDepositoryCopies, kDepositoryFixed,
                                      kDepositoryStamps};
constexpr Copy kDepositoryBroadcastCopies[] = {{2, 2, 4}, {22, 6, 4}};
constexpr Fixed kDepositoryBroadcastFixed[] = {{10, "C"}};
constexpr TextLayout kDepositoryBroadcast{
    "CS", 21, kDepositoryBroadcastCopies, kDepositoryBroadcastFixed, {}};
constexpr std::size_t kDepositoryLengthWidth = 5;

// What the exchange sends to every member, or to the member's firm, about its market: the
// firm's credit limit (TL), a notice (TO), the instrument's status (CA) and prices (CD) and
// the board's session (CC). A gateway trader passes them on only when set to export them.
constexpr Copy kCreditLimitCopies[] = {{2, 2, 4}, {7, 7, 4}, {16, 11, 6}};
constexpr Fixed kCreditLimitFixed[] = {
    {6, "C"}, {17, "CS01"}, {21, "SA01"}, {25, "00000010000000"}};
constexpr TextLayout kCreditLimit{"TL", 39, kCreditLimitCopies, kCreditLimitFixed, {}};

constexpr Copy kNoticeCopies[] = {kHeaderToVenue};
constexpr Fixed kNoticeFixed[] = {{6, "C"}, {22, "1"}, {23, "Trading hours extended"}};
constexpr Stamped kNoticeStamps[] = {{73, Stamp::Timestamp}};
constexpr TextLayout kNotice{"TO", 93, kNoticeCopies, kNoticeFixed, kNoticeStamps};

constexpr Copy kInstrumentCopies[] = {{22, 2, 4}, {43, 6, 15}, {43, 21, 12}};
constexpr Fixed kSecurityStatusFixed[] = {{33, "T"}, {34, "C"}, {35, "000125000"}, {58, "M"}};
constexpr Stamped kSecurityStatusStamps[] = {{59, Stamp::Timestamp}};
constexpr TextLayout kSecurityStatus{"CA", 79, kInstrumentCopies, kSecurityStatusFixed,
                                     kSecurityStatusStamps};
constexpr Fixed kSecurityPricesFixed[] = {
    {33, "000125000"}, {42, "000100000"}, {51, "000150000"}, {60, "00000000000000"}};
constexpr TextLayout kSecurityPrices{"CD", 74, kInstrumentCopies, kSecurityPricesFixed, {}};
constexpr Copy kSessionCopies[] = {{22, 2, 4}};
constexpr Fixed kSessionFixed[] = {{6, "MM"}, {8, "C"}};
constexpr TextLayout kSessionStatus{"CC", 9, kSessionCopies, kSessionFixed, {}};

// Every kind, by its name.
const std::array<ReplyKind, 42> kKinds{{
    {"TB", &AcceptedLayout()},
    {"TF-part", &kTrade, kFilled, Effect::FillHalf},
    {"TF-full", &kTrade, kFilledInFull, Effect::FillRest},
    {"TF-cancel", &kTrade, kTradeCancelled, Effect::UndoTrade},
    {"TF-update", &kTrade, kTradeUpdated, Effect::RepeatTrade},
    {"TF-update-done", &kTrade, kTradeUpdatedWhenDone, Effect::RepeatTrade},
    {"TF-approved", &kTrade, kTradeApproved, Effect::RepeatTrade},
    {"TF-report", &kTrade, kTradeReported, Effect::Report},
    {"TF-ack-A", &kTrade, kReportAcknowledgedA, Effect::Report},
    {"TF-ack-C", &kTrade, kReportAcknowledgedC, Effect::Report},
    {"TF-ack-D", &kTrade, kReportAcknowledgedD, Effect::Report},
    {"TF-ack-E", &kTrade, kReportAcknowledgedE, Effect::Report},
    {"TF-ack-L", &kTrade, kReportAcknowledgedL, Effect::Report},
    {"TC-cancel", &kCancelled, kCancelledByMarket, Effect::Cancel},
    {"TC-release", &kCancelled, kReleased},
    {"TC-restated", &kCancelled, kRestated},
    {"TC-suspended", &kCancelled, kSuspended},
    {"TD-replace", &kReplaced, kByMember},
    {"TD-changed", &kChanged, kByExchange},
    {"TR", nullptr, {}, Effect::Cancel},
    {"TR-MC", &kCancelRequest, {}, Effect::None, "036"},
    {"TR-MD", &kChangeRequest, {}, Effect::None, "076"},
    {"TR-MJ", &kQuoteRequest, {}, Effect::None, "129"},
    {"TR-MI", &kCrossReport, {}, Effect::None, "090"},
    {"TR-MA", &kQuote, {}, Effect::None, "139"},
    {"TR-ME", &kQuoteCancel, {}, Effect::None, "129"},
    {"TA", &kQuoteStatus},
    {"TJ", &kQuoteConfirm, kQuoteConfirmed},
    {"TJ-reject", &kQuoteConfirm, kQuoteConfirmRefused},
    {"TP", &kQuoteExecution, kQuoteExecuted},
    {"TP-reject", &kQuoteExecution, kQuoteExecutionRefused},
    {"TK", &kQuoteInfo},
    {"TN", &kSuspension},
    {"TM", &kPriceAlarm},
    {"TS", &kDepositoryConfirm, {}, Effect::None, {}, 60},
    {"TU", &kDepositoryTrade, {}, Effect::None, {}, 60},
    {"CS", &kDepositoryBroadcast, {}, Effect::None, {}, 16},
    {"TL", &kCreditLimit},
    {"TO", &kNotice},
    {"CA", &kSecurityStatus},
    {"CD", &kSecurityPrices},
    {"CC", &kSessionStatus},
}};

const ReplyKind* Find(std::string_view name) {
    for (const auto& kind : kKinds) {
        if (kind.name == name)
            return &kind;
    }
    return nullptr;
}

std::uint64_t Volume(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text.substr(kOrderVolumeAt, kVolumeWidth)) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Applies the kind's effect to the order; the quantities its text carries.
StampValues Apply(Effect effect, LiveOrder& order, unsigned& next_trade) {
    StampValues v;
    const auto new_trade = [&](std::uint64_t quantity) {
        order.filled += quantity;
        order.last_trade = next_trade++;
        order.last_trade_qty = quantity;
        v.last_qty = quantity;
    };
    switch (effect) {
    case Effect::None:
        break;
    case Effect::FillHalf:
        new_trade(std::max<std::uint64_t>(order.Remaining() / 2, 1));
        break;
    case Effect::FillRest:
        new_trade(order.Remaining());
        break;
    case Effect::UndoTrade:
        order.filled -= std::min(order.filled, order.last_trade_qty);
        v.last_qty = order.last_trade_qty;
        break;
    case Effect::RepeatTrade:
        v.last_qty = order.last_trade_qty;
        break;
    case Effect::Report:
        v.last_qty = order.volume;
        order.last_trade = next_trade++;
        break;
    case Effect::Cancel:
        v.last_qty = order.Remaining();
        break;
    }
    v.trade_number = order.last_trade;
    // A cancel tells what it took off the order; everything else what is left.
    v.leaves = order.Remaining();
    if (effect == Effect::Cancel)
        order.cancelled = true;
    return v;
}

// A depository text for the order, behind its length; the last five characters of the fixed
// part (its check) follow it.
void PutDepository(std::string& text, std::size_t at, const LiveOrder& order) {
    const std::string depository = "<Confirm ClOrdID=\"" + order.client_order_id + "\"/>";
    unsigned check = 0;
    for (const char c : depository)
        check += static_cast<unsigned char>(c);
    Put(text, at - kDepositoryLengthWidth, ZeroPadded(depository.size(), kDepositoryLengthWidth));
    Put(text, at, ZeroPadded(check % 100000, kDepositoryLengthWidth));
    text.insert(at, depository);
}

} // namespace

std::optional<LiveOrder> TakeRequest(std::string_view text, unsigned order_number,
                                     std::string_view timestamp) {
    const Request* request = RequestOf(text);
    if (!request)
        return std::nullopt;
    LiveOrder order;
    order.text = std::string(text);
    order.client_order_id = std::string(Trimmed(text, request->id_at, kOrderIdWidth));
    order.order_number = order_number;
    order.order_date = std::string(timestamp.substr(0, 8));
    if (IsNewOrder(text))
        order.volume = Volume(text);
    return order;
}

std::string RequestId(std::string_view text) {
    const Request* request = RequestOf(text);
    return request ? std::string(Trimmed(text, request->id_at, kOrderIdWidth)) : std::string();
}

bool IsReplyKind(std::string_view name) {
    return Find(name) != nullptr;
}

std::string ReplyKindNames() {
    std::string names;
    for (const auto& kind : kKinds) {
        if (!names.empty())
            names += ' ';
        names += kind.name;
    }
    return names;
}

std::string ReplyText(std::string_view name, LiveOrder& order, unsigned& next_trade,
                      std::string_view timestamp) {
    const ReplyKind* kind = Find(name);
    if (!kind || (kind->layout && !IsNewOrder(order.text)))
        return {};
    StampValues values = Apply(kind->effect, order, next_trade);
    values.order_number = order.order_number;
    values.order_date = order.order_date;
    values.timestamp = std::string(timestamp);
    values.client_order_id = order.client_order_id;
    std::string text = kind->layout ? ComposeText(*kind->layout, order.text, values) : order.text;
    for (const auto& mark : kind->marks)
        Put(text, mark.at, mark.value);
    if (kind->depository_at != 0)
        PutDepository(text, kind->depository_at, order);
    if (!kind->layout)
        return RejectOf(text, RequestOf(order.text)->reject_reason, timestamp);
    if (!kind->reject_reason.empty())
        return RejectOf(text, kind->reject_reason, timestamp);
    return text;
}

std::string MemberCancelText(std::string_view cancel, LiveOrder& order,
                             std::string_view timestamp) {
    const Request* request = RequestOf(cancel);
    if (!request || request->code != "MC" || !IsNewOrder(order.text))
        return {};
    unsigned no_trade = 0;
    StampValues values = Apply(Effect::Cancel, order, no_trade);
    values.order_number = order.order_number;
    values.order_date = order.order_date;
    values.timestamp = std::string(timestamp);
    std::string text = ComposeText(kCancelled, order.text, values);
    for (const auto& copy : kMemberCancelCopies)
        Put(text, copy.to, cancel.substr(copy.from, copy.width));
    for (const auto& mark : kCancelledByMember)
        Put(text, mark.at, mark.value);
    return text;
}

} // namespace mvr::peers
