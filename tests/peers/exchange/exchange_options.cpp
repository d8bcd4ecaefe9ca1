#include "tests/peers/exchange/exchange_options.h"

#include <array>
#include <charconv>
#include <string_view>

namespace mvr::peers {
namespace {

constexpr std::string_view kUsage =
    "usage: mvr-fake-exchange --data-port PORT [--control-port PORT] [--firm ID]\n"
    "                         [--password TEXT] [--data-port-wait MS] [--drop-after N]\n"
    "                         [--venue ID [--instrument SYMBOL]...]\n"
    "  --control-port    where the gateway's control connection is accepted (0: any free\n"
    "                    port; the first line of output is \"LISTENING <port>\")\n"
    "  --data-port       the gateway's data port, connected to once the control line stands\n"
    "  --firm            the member's FirmID (default: the one its login carries)\n"
    "  --password        the login password the member must give\n"
    "  --data-port-wait  milliseconds any wait for the gateway may take (default 20000)\n"
    "  --drop-after      drop the line after that many orders of one session\n"
    "  --venue           a venue whose market status is sent at each session's start\n"
    "  --instrument      an instrument of the venue, whose security status is sent with it\n";

// A whole decimal number within [low, high].
std::optional<long> Number(std::string_view text, long low, long high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

struct NumberOption {
    std::string_view name;
    long low;
    long high;
    void (*store)(ExchangeOptions&, long);
};

constexpr std::array<NumberOption, 5> kNumbers{{
    {"--control-port", 0, 65535,
     [](ExchangeOptions& o, long v) { o.control_port = static_cast<std::uint16_t>(v); }},
    {"--data-port", 1, 65535,
     [](ExchangeOptions& o, long v) { o.data_port = static_cast<std::uint16_t>(v); }},
    {"--firm", 0, 9999, [](ExchangeOptions& o, long v) { o.firm = static_cast<int>(v); }},
    {"--data-port-wait", 1, 600000,
     [](ExchangeOptions& o, long v) { o.wait_ms = static_cast<int>(v); }},
    {"--drop-after", 0, 1000000,
     [](ExchangeOptions& o, long v) { o.drop_after = static_cast<int>(v); }},
}};

ParsedOptions Refused(std::string why) {
    ParsedOptions out;
    out.message = std::move(why) + "\n" + std::string(kUsage);
    return out;
}

} // namespace

ParsedOptions ParseExchangeOptions(const std::vector<std::string>& arguments) {
    ExchangeOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name == "--help" || name == "-h") {
            ParsedOptions out;
            out.help = true;
            out.message = kUsage;
            return out;
        }
        if (i + 1 >= arguments.size())
            return Refused("mvr-fake-exchange: " + std::string(name) + " needs a value");
        const std::string_view value = arguments[++i];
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
        const NumberOption* known = nullptr;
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
        known->store(options, *number);
    }
    if (options.data_port == 0)
        return Refused("mvr-fake-exchange: --data-port is required");
    if (options.venue.empty() && !options.instruments.empty())
        return Refused("mvr-fake-exchange: --instrument needs a --venue");
    ParsedOptions out;
    out.options = options;
    return out;
}

} // namespace mvr::peers
