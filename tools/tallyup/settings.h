#pragma once
// What tallyup reads from the gateway's registry key. The statistics server's address and
// account live there, never in the program, so that they can be changed and kept secret
// (the registry file is mode 0600).
//
// Values of the gateway key (HKEY_LOCAL_MACHINE\Software\ZARIX\KOV_Service):
//   LogDirectory              text, required (may be empty: the current directory)
//   CTCI\LocalIPAddress       text, required, a dotted quad
//   StatisticsFtpServer       text, required, a host name or address
//   StatisticsFtpPort         number, 21
//   StatisticsFtpUser         text, required
//   StatisticsFtpPassword     text, required
//   StatisticsFtpClient       text, an absolute path, /usr/bin/tnftp
//   StatisticsLogsiftTimeout  number of seconds, 1800
//   StatisticsFtpTimeout      number of seconds, 600
#include <chrono>
#include <string>
#include <variant>

namespace tallyup {

inline constexpr char16_t kGatewayKey[] = u"Software\\ZARIX\\KOV_Service";

struct Settings {
    std::string log_directory; // as written, with the gateway's separator rule applied
    std::string ip_address;    // CTCI\LocalIPAddress, a checked dotted quad
    std::string ftp_server;    // host name or address, without blanks or control characters
    unsigned ftp_port = 21;
    std::string ftp_user;
    std::string ftp_password;
    std::string ftp_client; // absolute path of the command-line FTP client
    std::chrono::seconds logsift_timeout{1800};
    std::chrono::seconds ftp_timeout{600};
};

// Why the settings could not be read, naming the key or value.
struct SettingsError {
    std::string text;
};

// Opens the keys read-only. Every value is checked here, so nothing unchecked reaches a
// child's argument vector or the client's commands.
std::variant<Settings, SettingsError> ReadSettings();

} // namespace tallyup
