/*
 * Parses the command line into DbExchangeOptions. The arguments go in name and value pairs, and
 * each name is looked up first among the text options, stored as given, then among the numeric
 * options, checked against a range. The first problem ends parsing with a message followed by the
 * usage text. After all pairs, --service must be present and --instrument needs a --venue.
 */
#include "tests/peers/exchange-db/db_exchange_options.h"

#include <array>
#include <charconv>
#include <string_view>

namespace exchange_db {
namespace {

constexpr std::string_view kUsage =
    "usage: mvr-fake-exchange-db --service NAME [--user NAME] [--firm ID] [--password TEXT]\n"
    "                            [--poll MS] [--venue ID [--instrument SYMBOL]...]\n"
    "                            [--announce-after FILE]\n"
    "  --service     the database's service in the libpq service file (PGSERVICEFILE); its\n"
    "                password comes from the password file (PGPASSFILE), never from here\n"
    "  --user        the database account (default: the service's)\n"
    "  --firm        the member's FirmID (default: the one its login carries)\n"
    "  --password    the login password the member must give\n"
    "  --poll        milliseconds between two looks at the gateway's rows (default 20)\n"
    "  --venue       a venue whose market status is sent at each session's start\n"
    "  --instrument  an instrument of the venue, whose security status is sent with it\n"
    "  --announce-after  the venue's statuses wait until this file exists (default: they\n"
    "                answer the gateway's 406)\n";

using Store = void (*)(DbExchangeOptions&, std::string_view);

struct TextOption {
    std::string_view name;
    Store store;
};

// A repeated option replaces the earlier value, except --instrument, which appends one instrument
// each time.
constexpr std::array<TextOption, 6> kTexts{{
    {"--service", [](DbExchangeOptions& o, std::string_view v) { o.service = v; }},
    {"--user", [](DbExchangeOptions& o, std::string_view v) { o.user = v; }},
    {"--password", [](DbExchangeOptions& o, std::string_view v) { o.password = std::string(v); }},
    {"--venue", [](DbExchangeOptions& o, std::string_view v) { o.venue = v; }},
    {"--instrument",
     [](DbExchangeOptions& o, std::string_view v) { o.instruments.emplace_back(v); }},
    {"--announce-after", [](DbExchangeOptions& o, std::string_view v) { o.announce_after = v; }},
}};

struct NumberOption {
    std::string_view name;
    long low;
    long high;
    void (*store)(DbExchangeOptions&, long);
};

// --firm admits 0, which leaves the FirmID to the login; --poll runs from 1 to 10000 milliseconds.
constexpr std::array<NumberOption, 2> kNumbers{{
    {"--firm", 0, 9999, [](DbExchangeOptions& o, long v) { o.firm = static_cast<int>(v); }},
    {"--poll", 1, 10000, [](DbExchangeOptions& o, long v) { o.poll_ms = static_cast<int>(v); }},
}};

std::optional<long> Number(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits making a value in range: "20ms" fails the end check, "12345"
    // fails --firm's range, and a leading "-" parses but is below both lows.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The result carries no options and help stays false, which tells the caller it was refused.
ParsedDbOptions Refused(const std::string& why) {
    ParsedDbOptions out;
    out.message = "mvr-fake-exchange-db: " + why + "\n" + std::string(kUsage);
    return out;
}

// Applies one option; the refusal's reason, or empty.
std::string Apply(DbExchangeOptions& options, std::string_view name, std::string_view value) {
    // Text options are looked up before numeric ones; a name in neither table falls through to the
    // unknown-option reason.
    for (const auto& option : kTexts) {
        if (option.name == name) {
            option.store(options, value);
            return {};
        }
    }
    for (const auto& option : kNumbers) {
        if (option.name != name)
            continue;
        const auto number = Number(value, option.low, option.high);
        if (!number)
            return std::string(name) + " takes a number from " + std::to_string(option.low) +
                   " to " + std::to_string(option.high) + ", not \"" + std::string(value) + "\"";
        option.store(options, *number);
        return {};
    }
    return "unknown option " + std::string(name);
}

} // namespace

ParsedDbOptions ParseDbExchangeOptions(const std::vector<std::string>& arguments) {
    DbExchangeOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        // --help is recognized only in a name's position, so "--service --help" takes "--help" as
        // the service's value.
        if (name == "--help" || name == "-h") {
            ParsedDbOptions out;
            out.help = true;
            out.message = kUsage;
            return out;
        }
        // A name with no value after it is refused, e.g. a lone "--service".
        if (i + 1 >= arguments.size())
            return Refused(std::string(name) + " needs a value");
        // ++i consumes the value, so the loop steps over whole pairs.
        if (auto why = Apply(options, name, arguments[++i]); !why.empty())
            return Refused(why);
    }
    // Checked after all pairs, so the options may come in any order.
    if (options.service.empty())
        return Refused("--service is required");
    if (options.venue.empty() && !options.instruments.empty())
        return Refused("--instrument needs a --venue");
    ParsedDbOptions out;
    out.options = std::move(options);
    return out;
}

} // namespace exchange_db
