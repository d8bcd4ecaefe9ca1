/*
 * Reads tallyup's settings from the registry, under the gateway's key and its CTCI subkey, and
 * checks each value before it goes into Settings. Every reader takes a shared optional<Failure>
 * and fills it with a message when it fails. Read chains the readers, stops at the first failure
 * and turns that message into a SettingsError. Texts are read as UTF-16 into fixed buffers and
 * must fit Latin-1 with no control characters, while numbers have fallbacks and ranges.
 */
#include "tools/tallyup/settings.h"

#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tools/tallyup/names.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tallyup {

namespace {

using mvr::registry::UniqueKey;

// These texts only name the keys in failure messages and are not used to open them.
constexpr std::string_view kGatewayKeyText = "Software\\ZARIX\\KOV_Service";
constexpr std::string_view kCtciKeyText = "Software\\ZARIX\\KOV_Service\\CTCI";
// The gateway reads at most 255 characters of LogDirectory.
constexpr ULONG kDirectoryChars = 256;
// Each buffer holds one unit for the terminator, which is why the too-long message cites chars -
// 1, i.e. 255.
constexpr ULONG kTextChars = 256;

struct Failure {
    std::string text;
};

std::string Quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Returns an empty key on failure, and callers test the key itself; failure holds the reason.
UniqueKey OpenReadOnly(HKEY parent, const char16_t* name, std::string_view shown,
                       std::optional<Failure>& failure) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(parent, name, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        failure = Failure{"the registry key " + std::string(shown) + " cannot be opened (error " +
                          std::to_string(status) + ")"};
        return nullptr;
    }
    return UniqueKey(key);
}

enum class Need { non_empty, may_be_empty, optional };

// A text value as 8-bit text; nullopt (with the reason) when it is missing (an optional
// one reads as empty), empty where that is not allowed, too long, of another type, or
// holds what 8-bit text cannot.
std::optional<std::string> ReadText(HKEY key, const char16_t* name, ULONG chars, Need need,
                                    std::optional<Failure>& failure) {
    const std::string shown = Quoted(mvr::text::Narrow(name));
    std::u16string buffer(chars, u'\0');
    ULONG size = chars;
    const LSTATUS status = mvr::registry::QueryStringValue(key, name, buffer.data(), &size);
    // Only an optional value may be absent, and it then reads as empty text.
    if (status == ERROR_FILE_NOT_FOUND && need == Need::optional) {
        return std::string();
    }
    if (status == ERROR_FILE_NOT_FOUND) {
        failure = Failure{"the value " + shown + " is missing"};
        return std::nullopt;
    }
    if (status == ERROR_MORE_DATA) {
        failure = Failure{"the value " + shown + " is longer than " + std::to_string(chars - 1) +
                          " characters"};
        return std::nullopt;
    }
    if (status != ERROR_SUCCESS) {
        failure = Failure{"the value " + shown + " cannot be read as text (error " +
                          std::to_string(status) + ")"};
        return std::nullopt;
    }
    // Building from c_str stops at the first NUL, so the buffer's unused zeros and anything after
    // an embedded NUL are dropped.
    const std::u16string text(buffer.c_str());
    // Only code units 0 to 255 go on to Narrow.
    if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; })) {
        failure = Failure{"the value " + shown + " holds characters outside Latin-1"};
        return std::nullopt;
    }
    std::string narrow = mvr::text::Narrow(text);
    // may_be_empty and optional both accept an empty text.
    if (narrow.empty() && need == Need::non_empty) {
        failure = Failure{"the value " + shown + " is empty"};
        return std::nullopt;
    }
    if (HasControlCharacter(narrow)) {
        failure = Failure{"the value " + shown + " holds a control character"};
        return std::nullopt;
    }
    return narrow;
}

// A number value; `fallback` when it is absent.
std::optional<DWORD> ReadNumber(HKEY key, const char16_t* name, DWORD fallback, DWORD low,
                                DWORD high, std::optional<Failure>& failure) {
    const std::string shown = Quoted(mvr::text::Narrow(name));
    // Only a value actually read is range-checked, never the fallback, e.g. an absent port gives
    // 21 while a stored 0 fails.
    DWORD value = fallback;
    const LSTATUS status = mvr::registry::QueryDWORDValue(key, name, value);
    if (status == ERROR_FILE_NOT_FOUND) {
        return fallback;
    }
    if (status != ERROR_SUCCESS) {
        failure = Failure{"the value " + shown + " cannot be read as a number (error " +
                          std::to_string(status) + ")"};
        return std::nullopt;
    }
    if (value < low || value > high) {
        failure = Failure{"the value " + shown + " must be from " + std::to_string(low) + " to " +
                          std::to_string(high)};
        return std::nullopt;
    }
    return value;
}

// Host names and IPv4 or IPv6 addresses: the text becomes one word of the client's "open",
// which must not read as an option.
bool IsHostText(std::string_view text) {
    // A leading '-' is refused, so "-x" fails, while "host-1" and colon-separated IPv6 text pass.
    return !text.starts_with('-') && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '-' || c == ':' || c == '_';
    });
}

std::variant<Settings, SettingsError> Read() {
    std::optional<Failure> failure;
    // Dereferences failure, so it is only called right after a reader has set it.
    auto fail = [&] { return SettingsError{failure->text}; };
    Settings s;

    const auto gateway = OpenReadOnly(HKEY_LOCAL_MACHINE, kGatewayKey, kGatewayKeyText, failure);
    if (!gateway) {
        return fail();
    }
    const auto directory =
        ReadText(gateway.get(), u"LogDirectory", kDirectoryChars, Need::may_be_empty, failure);
    if (!directory) {
        return fail();
    }
    s.log_directory = WithSeparator(*directory);

    const auto ctci = OpenReadOnly(gateway.get(), u"CTCI", kCtciKeyText, failure);
    if (!ctci) {
        return fail();
    }
    const auto ip = ReadText(ctci.get(), u"LocalIPAddress", kTextChars, Need::non_empty, failure);
    if (!ip) {
        return fail();
    }
    // The text read without error, but it still has to be a valid dotted quad.
    if (!IsValidIpAddress(*ip)) {
        return SettingsError{"the value \"LocalIPAddress\" is not a dotted quad such as 10.0.0.1"};
    }
    s.ip_address = *ip;

    const auto server =
        ReadText(gateway.get(), u"StatisticsFtpServer", kTextChars, Need::non_empty, failure);
    if (!server) {
        return fail();
    }
    if (!IsHostText(*server)) {
        return SettingsError{"the value \"StatisticsFtpServer\" is not a host name or address"};
    }
    s.ftp_server = *server;
    const auto port = ReadNumber(gateway.get(), u"StatisticsFtpPort", 21, 1, 65535, failure);
    // Each reader runs only when the one before it succeeded, so failure keeps the first reason,
    // and a missing password also covers a failed port or user.
    const auto user =
        port ? ReadText(gateway.get(), u"StatisticsFtpUser", kTextChars, Need::non_empty, failure)
             : std::nullopt;
    const auto password = user ? ReadText(gateway.get(), u"StatisticsFtpPassword", kTextChars,
                                          Need::non_empty, failure)
                               : std::nullopt;
    if (!password) {
        return fail();
    }
    // A password here means user and port were read, so these dereferences hold.
    s.ftp_port = *port;
    s.ftp_user = *user;
    s.ftp_password = *password;

    const auto client =
        ReadText(gateway.get(), u"StatisticsFtpClient", kTextChars, Need::optional, failure);
    if (!client) {
        return fail();
    }
    // A missing or empty client falls back to a fixed absolute path, so front() always has a
    // character.
    s.ftp_client = client->empty() ? "/usr/bin/tnftp" : *client;
    if (s.ftp_client.front() != '/') {
        return SettingsError{"the value \"StatisticsFtpClient\" must be an absolute path"};
    }
    const auto logsift_timeout =
        ReadNumber(gateway.get(), u"StatisticsLogsiftTimeout", 1800, 1, 86400, failure);
    // The same chaining as for port, user and password: a failed logsift timeout leaves
    // ftp_timeout empty, and failure keeps the first reason.
    const auto ftp_timeout =
        logsift_timeout ? ReadNumber(gateway.get(), u"StatisticsFtpTimeout", 600, 1, 86400, failure)
                        : std::nullopt;
    if (!ftp_timeout) {
        return fail();
    }
    s.logsift_timeout = std::chrono::seconds(*logsift_timeout);
    s.ftp_timeout = std::chrono::seconds(*ftp_timeout);
    return s;
}

} // namespace

// The public entry point, which only forwards to Read.
std::variant<Settings, SettingsError> ReadSettings() {
    return Read();
}

} // namespace tallyup
