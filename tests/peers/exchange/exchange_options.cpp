/*
 * Turns mvr-fake-exchange's arguments into ExchangeOptions, or into a refusal or the usage text.
 * ParseExchangeOptions walks the arguments as name–value pairs. Text options are stored directly,
 * and --replies goes through AddReplies. Numeric options are looked up in kNumbers, checked by
 * Number against their range and stored by the table's function. Every refusal carries the usage,
 * which Usage builds from the fixed text plus the reply kinds' names wrapped under --replies.
 * Checks that depend on the whole line (a data port given, instruments only with a venue) run
 * after the walk.
 */
#include "tests/peers/exchange/exchange_options.h"

#include "tests/peers/exchange/reply_kinds.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace mvr::peers {
namespace {

// Ends at the --replies description; Usage appends the kind names after it.
constexpr std::string_view kUsage =
    "usage: mvr-fake-exchange --data-port PORT [--control-port PORT] [--firm ID]\n"
    "                         [--password TEXT] [--data-port-wait MS] [--drop-after N]\n"
    "                         [--drop-at N]\n"
    "                         [--venue ID [--instrument SYMBOL]...]\n"
    "                         [--replies CLORDID=KIND[,KIND]...]...\n"
    "  --control-port    where the gateway's control connection is accepted (0: any free\n"
    "                    port; the first line of output is \"LISTENING <port>\")\n"
    "  --data-port       the gateway's data port, connected to once the control line stands\n"
    "  --firm            the member's FirmID (default: the one its login carries)\n"
    "  --password        the login password the member must give\n"
    "  --data-port-wait  milliseconds any wait for the gateway may take (default 20000)\n"
    "  --drop-after      drop the line after that many orders of one session\n"
    "  --drop-at         drop the line as that order of one session arrives, before it is\n"
    "                    taken (the member sends it again when asked)\n"
    "  --venue           a venue whose market status is sent at each session's start\n"
    "  --instrument      an instrument of the venue, whose security status is sent with it\n"
    "  --replies         the texts that answer the new order, cancel or change with that\n"
    "                    client order id, in that order, in place of the usual answer; TR\n"
    "                    rejects the request itself, the other kinds answer a new order:\n";

// A whole decimal number within [low, high].
std::optional<long> Number(std::string_view text, long low, long high) {
    // The whole text must be digits: "12x", "" and "+5" are refused. A leading minus is read but
    // then fails every range, since each starts at 0 or 1.
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// name is matched exactly, [low, high] is the accepted range, and store writes the value into its
// field.
struct NumberOption {
    std::string_view name;
    long low;
    long high;
    void (*store)(ExchangeOptions&, long);
};

// The ranges keep each cast within its field; ports fit 16 bits. --data-port starts at 1 because 0
// stays the unset value checked after the walk, while --control-port accepts 0 for any free port.
// The lambdas capture nothing, so they convert to plain function pointers in a constexpr table.
constexpr std::array<NumberOption, 6> kNumbers{{
    {"--control-port", 0, 65535,
     [](ExchangeOptions& o, long v) { o.control_port = static_cast<std::uint16_t>(v); }},
    {"--data-port", 1, 65535,
     [](ExchangeOptions& o, long v) { o.data_port = static_cast<std::uint16_t>(v); }},
    {"--firm", 0, 9999, [](ExchangeOptions& o, long v) { o.firm = static_cast<int>(v); }},
    {"--data-port-wait", 1, 600000,
     [](ExchangeOptions& o, long v) { o.wait_ms = static_cast<int>(v); }},
    {"--drop-after", 0, 1000000,
     [](ExchangeOptions& o, long v) { o.drop_after = static_cast<int>(v); }},
    {"--drop-at", 0, 1000000, [](ExchangeOptions& o, long v) { o.drop_at = static_cast<int>(v); }},
}};

// The usage text, with the reply kinds' names wrapped under their option.
std::string Usage() {
    constexpr std::string_view kIndent = "                    ";
    constexpr std::size_t kWidth = 90;
    std::string out(kUsage);
    std::string line(kIndent);
    const std::string names = ReplyKindNames();
    // Names are separated by single spaces. On the last name find returns npos and min turns it
    // into the end, so at steps past the size and the loop ends.
    for (std::size_t at = 0; at < names.size();) {
        const auto end = std::min(names.find(' ', at), names.size());
        const std::string_view name = std::string_view(names).substr(at, end - at);
        // Flushes only when the line already holds a name, so a name wider than the space left
        // still goes on a line of its own. Example: a line of 20 indent plus 60 characters takes a
        // 9-character name (80+1+9=90) but not a 10-character one.
        if (line.size() > kIndent.size() && line.size() + 1 + name.size() > kWidth) {
            out += line + "\n";
            line = kIndent;
        }
        if (line.size() > kIndent.size())
            line += ' ';
        line += name;
        at = end + 1;
    }
    // With no names at all, the output ends in a line of indent only.
    return out + line + "\n";
}

ParsedOptions Refused(std::string why) {
    ParsedOptions out;
    // The refusal comes first, then the full usage; options stays empty, so the caller treats the
    // result as refused.
    out.message = std::move(why) + "\n" + Usage();
    return out;
}

// "CLORDID=KIND[,KIND]..." into the plan; the refusal, or empty.
std::string AddReplies(std::string_view value, ExchangeOptions& options) {
    const auto equals = value.find('=');
    // Refuses a missing '=', an empty id ("=KIND") and an empty kind list ("ID=").
    if (equals == 0 || equals == std::string_view::npos || equals + 1 == value.size())
        return "--replies takes CLORDID=KIND[,KIND]..., not \"" + std::string(value) + "\"";
    const std::string id(value.substr(0, equals));
    if (id.size() > 16)
        return "--replies: the client order id " + id + " is longer than 16 characters";
    std::vector<std::string> kinds;
    // Splits at every comma; each piece, including the empty one a doubled or trailing comma
    // leaves, must pass IsReplyKind.
    for (std::string_view rest = value.substr(equals + 1);;) {
        const auto comma = rest.find(',');
        const std::string kind(rest.substr(0, comma));
        if (!IsReplyKind(kind))
            return "--replies: unknown kind \"" + kind + "\"";
        kinds.push_back(kind);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // emplace keeps the first entry for an id, so a repeated id is refused instead of replacing
    // it.
    if (!options.replies.emplace(id, std::move(kinds)).second)
        return "--replies: " + id + " is given twice";
    return {};
}

} // namespace

ParsedOptions ParseExchangeOptions(const std::vector<std::string>& arguments) {
    ExchangeOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        // Help returns at once, but only when no earlier argument was refused.
        if (name == "--help" || name == "-h") {
            ParsedOptions out;
            out.help = true;
            out.message = Usage();
            return out;
        }
        // Every other option takes a value, so a name as the last argument is refused here, before
        // the name itself is checked.
        if (i + 1 >= arguments.size())
            return Refused("mvr-fake-exchange: " + std::string(name) + " needs a value");
        const std::string_view value = arguments[++i];
        // A repeated --password or --venue keeps the last value, while --instrument accumulates.
        if (name == "--password") {
            options.password = std::string(value);
            continue;
        }
        if (name == "--venue") {
            options.venue = std::string(value);
            continue;
        }
        if (name == "--instrument") {
            options.instruments.emplace_back(value);
            continue;
        }
        if (name == "--replies") {
            if (auto refused = AddReplies(value, options); !refused.empty())
                return Refused("mvr-fake-exchange: " + refused);
            continue;
        }
        const NumberOption* known = nullptr;
        // Linear search over the six entries.
        for (const auto& option : kNumbers) {
            if (option.name == name)
                known = &option;
        }
        if (!known)
            return Refused("mvr-fake-exchange: unknown option " + std::string(name));
        const auto number = Number(value, known->low, known->high);
        if (!number)
            return Refused("mvr-fake-exchange: " + std::string(name) + " takes a number from " +
                           std::to_string(known->low) + " to " + std::to_string(known->high) +
                           ", not \"" + std::string(value) + "\"");
        // A later repeat of a numeric option overwrites the earlier value.
        known->store(options, *number);
    }
    // Checked after the walk, so options may come in any order.
    if (options.data_port == 0)
        return Refused("mvr-fake-exchange: --data-port is required");
    if (options.venue.empty() && !options.instruments.empty())
        return Refused("mvr-fake-exchange: --instrument needs a --venue");
    ParsedOptions out;
    out.options = options;
    return out;
}

} // namespace mvr::peers
