#include "components/trader-gateway/field_values.h"

#include "interfaces/message_kinds.h"
#include "platform/text/format.h"

#include <algorithm>

namespace mvr::trader {
namespace {

using namespace kinds;

enum class Rule { side, ord_type, time_in_force, quantity, price };

struct FieldRule {
    MessageType type;
    long tag;
    Rule rule;
};

// By the layout each kind is formatted with: new order, cancel (and an edit, below),
// replace, trade report, quote, quote request.
constexpr FieldRule kRules[] = {
    {ORDER_SINGLE, 54, Rule::side},
    {ORDER_SINGLE, 40, Rule::ord_type},
    {ORDER_SINGLE, 59, Rule::time_in_force},
    {ORDER_SINGLE, 38, Rule::quantity},
    {ORDER_SINGLE, 210, Rule::quantity},
    {ORDER_SINGLE, 44, Rule::price},
    {ORDER_SINGLE, 99, Rule::price},
    {ORDER_CANCEL_REQUEST, 210, Rule::quantity},
    {ORDER_CANCEL_REPLACE_REQUEST, 54, Rule::side},
    {ORDER_CANCEL_REPLACE_REQUEST, 40, Rule::ord_type},
    {ORDER_CANCEL_REPLACE_REQUEST, 59, Rule::time_in_force},
    {ORDER_CANCEL_REPLACE_REQUEST, 38, Rule::quantity},
    {ORDER_CANCEL_REPLACE_REQUEST, 210, Rule::quantity},
    {ORDER_CANCEL_REPLACE_REQUEST, 44, Rule::price},
    {TRADE_CAPTURE_REPORT, 54, Rule::side},
    {TRADE_CAPTURE_REPORT, 31, Rule::price},
    {TRADE_CAPTURE_REPORT, 32, Rule::quantity},
    {QUOTE, 132, Rule::price},
    {QUOTE, 133, Rule::price},
    {QUOTE, 134, Rule::quantity},
    {QUOTE, 135, Rule::quantity},
    {QUOTE_REQUEST, 54, Rule::side},
    {QUOTE_REQUEST, 38, Rule::quantity},
};

// The one-character codes each layout maps: buy, sell, sell short, buy to cover; market,
// stop, stop limit, limit, on close; day, good till cancel, at the opening, immediate or
// cancel, fill or kill, good till date.
constexpr std::u16string_view kSides = u"125R";
constexpr std::u16string_view kOrdTypes = u"1347A";
constexpr std::u16string_view kTimesInForce = u"012346";

bool IsCode(std::u16string_view value, std::u16string_view codes) {
    return value.size() == 1 && codes.find(value[0]) != std::u16string_view::npos;
}

// Digits with at most one decimal point, at least one digit, and no sign unless `signed_ok`
// allows a leading "-".
bool IsDecimal(std::u16string_view value, bool signed_ok) {
    if (signed_ok && !value.empty() && value[0] == u'-')
        value.remove_prefix(1);
    bool digit = false, point = false;
    for (const char16_t c : value) {
        if (c >= u'0' && c <= u'9')
            digit = true;
        else if (c == u'.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

bool Carried(Rule rule, std::u16string_view value) {
    switch (rule) {
    case Rule::side:
        return IsCode(value, kSides);
    case Rule::ord_type:
        return IsCode(value, kOrdTypes);
    case Rule::time_in_force:
        return IsCode(value, kTimesInForce);
    case Rule::quantity:
        return IsDecimal(value, false);
    case Rule::price:
        return IsDecimal(value, true);
    }
    return false;
}

Refusal RefusalOf(long tag, Rule rule) {
    const bool number = rule == Rule::quantity || rule == Rule::price;
    return Refusal{
        static_cast<std::uint32_t>(tag),
        number ? text::FormatW(u"Incorrect data format for tag <%d>.", static_cast<int>(tag))
               : text::FormatW(u"Value is incorrect (out of range) for tag <%d>.",
                               static_cast<int>(tag)),
        number ? kIncorrectFormat : kValueOutOfRange};
}

// A replace whose ExecInst starts with "S" or "q" is an edit, written with the cancel's
// layout: only the fields that layout carries are checked.
MessageType LayoutKind(std::span<const MessageField> fields, MessageType type) {
    if (type != ORDER_CANCEL_REPLACE_REQUEST)
        return type;
    const auto inst = std::ranges::find(fields, 18L, &MessageField::tag);
    const bool edit = inst != fields.end() && !inst->value.empty() &&
                      (inst->value[0] == u'S' || inst->value[0] == u'q');
    return edit ? ORDER_CANCEL_REQUEST : type;
}

} // namespace

std::optional<Refusal> CheckFieldValues(std::span<const MessageField> fields, MessageType type) {
    type = LayoutKind(fields, type);
    for (const auto& field : fields) {
        const auto* rule = std::ranges::find_if(
            kRules, [&](const FieldRule& r) { return r.type == type && r.tag == field.tag; });
        if (rule != std::end(kRules) && !Carried(rule->rule, field.value))
            return RefusalOf(field.tag, rule->rule);
    }
    return std::nullopt;
}

} // namespace mvr::trader
