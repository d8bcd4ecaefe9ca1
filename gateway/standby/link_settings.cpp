/*
 * Reads one link end's settings from the Private subkey and reports each bad value with that end's
 * texts. The time-out never fails the read. The server port is read first, and 0 there turns the
 * link off before anything else is read. The client port and the two addresses follow, in the
 * order the texts ask, and the first failure among them ends the read.
 */
#include "gateway/standby/link_settings.h"

#include <fmt/format.h>
#include <string>

namespace mvr4::server::backup {
namespace {

// Each UTF-16 unit up to the terminator becomes one char by a plain cast, which keeps the ASCII
// value names used here as they are.
std::string Narrow(const char16_t* name) {
    std::string out;
    for (; *name != 0; ++name)
        out.push_back(static_cast<char>(*name));
    return out;
}

HRESULT RegistryHresult(LSTATUS status) {
    return HRESULT_FROM_WIN32(status);
}

// With a missing text ending in "<", the name BackupServerPort gives "...Illegal or Missing
// <BackupServerPort>".
std::string MissingText(const LinkSettingsTexts& texts, const char16_t* name) {
    return std::string(texts.missing) + Narrow(name) + ">";
}

// Reads a port; reports and answers the failure's code.
HRESULT ReadPort(const PrivateKey& key, const char16_t* name, const LinkSettingsTexts& texts,
                 BackupReport& report, std::uint16_t* port) {
    DWORD value = 0;
    // Only the low 16 bits of the DWORD become the port, so a stored 70000 gives port 4464.
    const LSTATUS status = key.Dword(name, &value);
    if (status != ERROR_SUCCESS) {
        const HRESULT hr = RegistryHresult(status);
        report.Error(hr, MissingText(texts, name));
        return hr;
    }
    *port = static_cast<std::uint16_t>(value & 0xFFFF);
    return S_OK;
}

HRESULT ReadAddress(const PrivateKey& key, const char16_t* name, std::string_view failure,
                    BackupReport& report, std::string* address) {
    const LSTATUS status = key.Address(name, address);
    if (status == ERROR_SUCCESS)
        return S_OK;
    const HRESULT hr = RegistryHresult(status);
    // The caller passes the whole failure text, because the server address's text is given whole
    // while the client's is built from the name.
    report.Error(hr, failure);
    return hr;
}

} // namespace

LinkSettingsResult ReadLinkSettings(HKEY service_key, const LinkSettingsTexts& texts,
                                    BackupReport& report, LinkSettings* settings) {
    const PrivateKey key(service_key);
    if (key.OpenResult() != ERROR_SUCCESS) {
        const HRESULT hr = RegistryHresult(key.OpenResult());
        // The open_error text holds a {:x} field that takes the HRESULT as an unsigned number.
        report.Error(hr,
                     fmt::format(fmt::runtime(texts.open_error), static_cast<std::uint32_t>(hr)));
        return {LinkStart::failed, hr};
    }

    settings->timeout = kDefaultLinkTimeout;
    if (const LSTATUS status = key.Dword(texts.timeout_name, &settings->timeout);
        status != ERROR_SUCCESS) {
        // Reset after a failed read so that nothing the query left in the field is used; a missing
        // time-out is reported but the link still starts.
        settings->timeout = kDefaultLinkTimeout;
        report.Error(RegistryHresult(status), MissingText(texts, texts.timeout_name));
    }
    // The socket thread waits this long between its rounds: 0 would make it spin.
    if (settings->timeout < kMinLinkTimeout) {
        report.Warning(E_INVALIDARG,
                       fmt::format("{}{}> of {} ms is below {} ms; {} ms is used", texts.raised,
                                   Narrow(texts.timeout_name), settings->timeout, kMinLinkTimeout,
                                   kMinLinkTimeout));
        settings->timeout = kMinLinkTimeout;
    }

    if (const HRESULT hr =
            ReadPort(key, u"BackupServerPort", texts, report, &settings->server_port);
        FAILED(hr))
        return {LinkStart::failed, hr};
    // A server port of 0 turns the link off: it is reported with S_OK and answered as off rather
    // than failed, and the client port is never read.
    if (settings->server_port == 0) {
        report.Error(S_OK, MissingText(texts, u"BackupServerPort"));
        return {LinkStart::off, S_OK};
    }
    if (const HRESULT hr =
            ReadPort(key, u"BackupClientPort", texts, report, &settings->client_port);
        FAILED(hr))
        return {LinkStart::failed, hr};

    const std::string client_missing = MissingText(texts, u"BackupClientAddress");
    const auto read_server = [&] {
        return ReadAddress(key, u"BackupServerAddress", texts.missing_server_address, report,
                           &settings->server_address);
    };
    const auto read_client = [&] {
        return ReadAddress(key, u"BackupClientAddress", client_missing, report,
                           &settings->client_address);
    };
    // The client end reads the client address first and the server end the server address; the
    // second is read only after the first succeeded, so at most one address failure is reported.
    HRESULT hr = texts.client_address_first ? read_client() : read_server();
    if (SUCCEEDED(hr))
        hr = texts.client_address_first ? read_server() : read_client();
    if (FAILED(hr))
        return {LinkStart::failed, hr};
    return {LinkStart::start, S_OK};
}

} // namespace mvr4::server::backup
