#pragma once
// The command line of mvr-fake-exchange.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mvr::peers {

struct ExchangeOptions {
    std::uint16_t control_port = 0;      // 0: any free port, printed on the first line
    std::uint16_t data_port = 0;         // the gateway's data port the exchange connects back to
    int firm = 0;                        // 0: take the member's FirmID from its login
    std::optional<std::string> password; // checked against the login when given
    int wait_ms = 20000;                 // bound on every wait for the gateway
    int drop_after = 0;                  // drop the line after this many orders; 0: never
    int drop_at = 0;                     // drop the line as this order arrives, untaken
    // A venue announced at each session's start with its instruments; empty: none.
    std::string venue;
    std::vector<std::string> instruments;
    // By client order id: the texts (reply kinds, see reply_kinds.h) that answer that new
    // order, cancel or change in place of the usual answer, in this order.
    std::map<std::string, std::vector<std::string>> replies;
};

struct ParsedOptions {
    std::optional<ExchangeOptions> options; // none: refused, or help asked for
    std::string message;                    // the refusal or the usage text
    bool help = false;
};

ParsedOptions ParseExchangeOptions(const std::vector<std::string>& arguments);

} // namespace mvr::peers
