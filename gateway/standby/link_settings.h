#pragma once
// The settings both ends of the replication link read at initialisation, with each side's
// report texts.
#include "gateway/standby/backup_report.h"
#include "gateway/standby/private_values.h"

#include <string_view>

namespace mvr4::server::backup {

struct LinkSettingsTexts {
    const char16_t* timeout_name;
    std::string_view open_error;             // with the HRESULT as %x
    std::string_view missing;                // "...Illegal or Missing <" before the value's name
    std::string_view missing_server_address; // the whole text for BackupServerAddress
    bool client_address_first;
    std::string_view raised; // "...<" before the time-out's name, when it was raised
};

inline constexpr LinkSettingsTexts kServerTexts{
    u"BackupServerTimeout",
    "CTCP_Server::Initialize(): Registry Open Error for Private section <0x{:x}>",
    "CTCP_Server::Initialize(): Illegal or Missing <",
    "CTCP_Server::Initialize(): Illegal or Missing <BackupServerAddress>",
    false,
    "CTCP_Server::Initialize(): <"};

inline constexpr LinkSettingsTexts kClientTexts{
    u"BackupClientTimeout",
    "TCP_Client::Initialize(): Registry Open Error for Private section <0x{:x}>",
    "TCP_Client::Initialize(): Illegal or Missing <",
    "TCP_Client::Initialize: Illegal or Missing <BackupServerAddress>",
    true,
    "TCP_Client::Initialize(): <"};

enum class LinkStart { start, off, failed };

struct LinkSettingsResult {
    LinkStart start = LinkStart::failed;
    HRESULT hr = S_OK;
};

// Reads the time-out (missing or mistyped: the default and a report; below the floor: the
// floor and a warning), the two ports (the
// server port 0 turns the link off) and the two addresses.
LinkSettingsResult ReadLinkSettings(HKEY service_key, const LinkSettingsTexts& texts,
                                    BackupReport& report, LinkSettings* settings);

} // namespace mvr4::server::backup
