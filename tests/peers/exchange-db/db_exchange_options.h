#pragma once
// The command line of mvr-fake-exchange-db. The database logon comes from libpq's own
// files (the service file and the password file), never from the command line.
#include <optional>
#include <string>
#include <vector>

namespace exchange_db {

struct DbExchangeOptions {
    std::string service;                 // the service of the libpq service file
    std::string user;                    // empty: the service's or libpq's default
    int firm = 0;                        // 0: take the member's FirmID from its login
    std::optional<std::string> password; // checked against the login when given
    int poll_ms = 20;                    // pause between two looks at the gateway's rows
    std::string venue;                   // announced at each session's start; empty: none
    std::vector<std::string> instruments;
    // When set, the venue's statuses wait until this file exists.
    std::string announce_after;
};

struct ParsedDbOptions {
    std::optional<DbExchangeOptions> options; // none: refused, or help asked for
    std::string message;                      // the refusal or the usage text
    bool help = false;
};

ParsedDbOptions ParseDbExchangeOptions(const std::vector<std::string>& arguments);

} // namespace exchange_db
