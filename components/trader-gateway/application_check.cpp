/*
 * Checks a client's application message before it goes on. A drop-copy connection refuses every
 * one with tag 35. Otherwise the mandatory tags for the message type are walked in table order,
 * and the first tag that is missing or empty gives the Refusal. Types with no row have no
 * mandatory tags and pass when the connection is not drop-copy.
 */
#include "components/trader-gateway/application_check.h"

#include "interfaces/message_kinds.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

namespace mvr::trader {
namespace {

using namespace kinds;

constexpr std::uint32_t kMsgTypeTag = 35;

constexpr std::uint32_t kNewOrder[] = {11, 453, 1, 48, 22, 207, 40, 38, 54, 60};
// Cancel requests and cancel/replace requests share this one list.
constexpr std::uint32_t kCancelOrReplace[] = {11, 41, 37, 453, 48, 22, 207, 54, 60};
constexpr std::uint32_t kTradeCapture[] = {571, 487, 856, 48, 22, 207, 552, 54, 453, 5529};
constexpr std::uint32_t kQuote[] = {117, 453, 1, 48, 22, 207, 1166};
constexpr std::uint32_t kQuoteCancel[] = {117, 298, 453, 1, 295, 48, 22, 207, 1166};
constexpr std::uint32_t kQuoteRequest[] = {131, 453, 146, 48, 22, 207};

struct TypeTags {
    MessageType type;
    std::span<const std::uint32_t> tags;
};
constexpr TypeTags kMandatory[] = {
    {ORDER_SINGLE, kNewOrder},
    {ORDER_CANCEL_REQUEST, kCancelOrReplace},
    {ORDER_CANCEL_REPLACE_REQUEST, kCancelOrReplace},
    {TRADE_CAPTURE_REPORT, kTradeCapture},
    {QUOTE, kQuote},
    {QUOTE_CANCEL, kQuoteCancel},
    {QUOTE_REQUEST, kQuoteRequest},
};

enum class Presence { present, missing, empty };

// Missing means GetValueByID did not return exactly S_OK, so S_FALSE counts as missing; a string
// is empty when nothing comes before its first NUL, VT_EMPTY is empty, and any other type is
// present.
Presence Look(ISMessage* message, FieldID id) {
    Variant v;
    if (message->GetValueByID(id, &v) != S_OK)
        return Presence::missing;
    if (v.vt == VT_BSTR) {
        const auto view = BstrView(v.bstrVal);
        return view.substr(0, view.find(u'\0')).empty() ? Presence::empty : Presence::present;
    }
    return v.vt == VT_EMPTY ? Presence::empty : Presence::present;
}

} // namespace

std::span<const std::uint32_t> MandatoryTags(MessageType type) {
    for (const auto& row : kMandatory)
        if (row.type == type)
            return row.tags;
    return {};
}

std::optional<Refusal> CheckApplicationMessage(ISMessage* message, MessageType type,
                                               bool drop_copy) {
    if (drop_copy)
        return Refusal{kMsgTypeTag,
                       u"This is a Drop Copy Interface. Only session messages accepted."};
    // The first failing tag wins, so a new order lacking both 11 and 38 is refused for 11.
    for (const std::uint32_t tag : MandatoryTags(type)) {
        const Presence presence = Look(message, static_cast<FieldID>(tag));
        if (presence != Presence::present)
            return Refusal{tag,
                           text::FormatW(u"Mandatory tag <%d> %s.", static_cast<int>(tag),
                                         presence == Presence::missing ? u"missing" : u"is empty")};
    }
    return std::nullopt;
}

} // namespace mvr::trader
