/*
 * Reads the remote-object layer's endpoint settings from the machine's registry into ServerConfig
 * and ClientConfig. Each value goes through Reader, which chains reads and keeps the first error,
 * leaving a field at its default when its value is absent. The server read treats a missing key as
 * all defaults. The client read picks one transport from the values present: socket path first,
 * then TLS, then plain TCP. For a server name without a key, it accepts only this machine, over
 * the default Unix socket.
 */
#include "platform/rpc/config.h"

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"

#include <algorithm>
#include <cctype>

namespace mvr::rpc {
namespace {

using registry::UniqueKey;

// The path is copied to get a terminated string; the key takes the handle even when opening fails,
// when it is null.
LSTATUS OpenKey(std::u16string_view path, UniqueKey& key) {
    HKEY raw = nullptr;
    const std::u16string name(path);
    const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &raw);
    key.reset(raw);
    return rc;
}

// A string value; nullopt when missing. A value of another type is an error.
LSTATUS ReadString(HKEY key, const char16_t* name, std::optional<std::string>& out) {
    // A size-only query gives the value's length in bytes; a missing value is success with `out`
    // left empty.
    ULONG chars = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &chars);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS)
        return rc;
    // Bytes become characters plus one for a terminator, e.g. 8 bytes give room for 5. The
    // returned count is taken to include the terminator, which the resize drops.
    std::u16string buffer(chars / sizeof(char16_t) + 1, u'\0');
    chars = static_cast<ULONG>(buffer.size());
    rc = registry::QueryStringValue(key, name, buffer.data(), &chars);
    if (rc != ERROR_SUCCESS)
        return rc;
    buffer.resize(chars > 0 ? chars - 1 : 0);
    out = text::ToUtf8(buffer);
    return ERROR_SUCCESS;
}

// A missing value leaves `out` empty and succeeds; any other failure leaves it empty and is
// returned.
LSTATUS ReadDword(HKEY key, const char16_t* name, std::optional<DWORD>& out) {
    DWORD value = 0;
    const LSTATUS rc = registry::QueryDWORDValue(key, name, value);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS)
        out = value;
    return rc;
}

// Reads each named value into its field; the first failure ends the reading.
class Reader {
public:
    explicit Reader(HKEY key) : key_(key) {}
    Reader& Text(const char16_t* name, std::string& field) {
        std::optional<std::string> value;
        // After a failure, later reads still run and still fill their fields; only their errors
        // are dropped.
        Step(ReadString(key_, name, value));
        if (value)
            field = *value;
        return *this;
    }
    Reader& Wide(const char16_t* name, std::u16string& field) {
        std::optional<std::string> value;
        Step(ReadString(key_, name, value));
        if (value)
            field = text::FromUtf8(*value);
        return *this;
    }
    Reader& Dword(const char16_t* name, DWORD& field) {
        std::optional<DWORD> value;
        Step(ReadDword(key_, name, value));
        if (value)
            field = *value;
        return *this;
    }
    Reader& Port(const char16_t* name, std::optional<std::uint16_t>& field) {
        std::optional<DWORD> value;
        Step(ReadDword(key_, name, value));
        // Above 65535 is an error and leaves the field unset: 70000 fails, 443 is kept.
        if (value && *value > 0xFFFF)
            Step(ERROR_INVALID_DATA);
        else if (value)
            field = static_cast<std::uint16_t>(*value);
        return *this;
    }
    Reader& Has(const char16_t* name, bool& present) {
        // Presence only, of any type; this never records an error.
        present = RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        return *this;
    }
    // With no error recorded, ERROR_SUCCESS converts to S_OK.
    HRESULT Result() const { return HRESULT_FROM_WIN32(static_cast<DWORD>(rc_)); }

private:
    void Step(LSTATUS rc) {
        if (rc_ == ERROR_SUCCESS)
            rc_ = rc;
    }
    HKEY key_;
    LSTATUS rc_ = ERROR_SUCCESS;
};

// Compares case-folded ASCII. An empty name, "localhost" and "." count as this machine too.
bool IsThisMachine(std::u16string_view server) {
    std::string name = text::ToUtf8(server);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string machine = eventlog::MachineName();
    std::transform(machine.begin(), machine.end(), machine.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.empty() || name == "localhost" || name == "." || name == machine;
}

} // namespace

// A missing key keeps every default. After a failure, the fields read before it keep their new
// values.
HRESULT ReadServerConfig(std::u16string_view key_path, ServerConfig& config) {
    UniqueKey key;
    const LSTATUS rc = OpenKey(key_path, key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return S_OK;
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    return Reader(key.get())
        .Text(u"SocketPath", config.socket_path)
        .Port(u"TlsPort", config.tls_port)
        .Text(u"TlsAddress", config.tls_address)
        .Text(u"CertFile", config.tls.cert_file)
        .Text(u"KeyFile", config.tls.key_file)
        .Text(u"CAFile", config.tls.ca_file)
        .Wide(u"Domain", config.domain)
        .Port(u"PlainPort", config.plain_port)
        .Text(u"PlainAddress", config.plain_address)
        .Dword(u"CallTimeout", config.call_timeout_ms)
        .Dword(u"Workers", config.workers)
        .Dword(u"MaxWorkers", config.max_workers)
        .Dword(u"MaxConnectionsPerCaller", config.max_connections_per_caller)
        .Dword(u"FirstMessageTimeout", config.first_message_timeout_ms)
        .Dword(u"ConnectionMemory", config.connection_memory)
        .Dword(u"CallerMemory", config.caller_memory)
        .Dword(u"ServerMemory", config.server_memory)
        .Result();
}

HRESULT ReadClientConfig(std::u16string_view server, ClientConfig& config) {
    std::u16string path(kClientServersKey);
    path += u'\\';
    // An empty server name looks up the "localhost" key.
    path += server.empty() ? std::u16string_view(u"localhost") : server;
    UniqueKey key;
    const LSTATUS rc = OpenKey(path, key);
    // With no key, a local name keeps the default Unix socket and path; any other name is no
    // server.
    if (rc == ERROR_FILE_NOT_FOUND) {
        if (!IsThisMachine(server))
            return RPC_S_SERVER_UNAVAILABLE_HR;
        config.transport = Transport::unix_socket;
        return S_OK;
    }
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    bool has_socket = false;
    std::optional<std::uint16_t> tls_port, plain_port;
    // Host defaults to the server name as given, and a Host value overrides it.
    config.host = text::ToUtf8(server);
    Reader reader(key.get());
    // The presence of SocketPath, not its text, selects the socket, even when its string is empty.
    reader.Has(u"SocketPath", has_socket)
        .Text(u"SocketPath", config.socket_path)
        .Text(u"Host", config.host)
        .Port(u"TlsPort", tls_port)
        .Text(u"CertFile", config.tls.cert_file)
        .Text(u"KeyFile", config.tls.key_file)
        .Text(u"CAFile", config.tls.ca_file)
        .Port(u"PlainPort", plain_port)
        .Dword(u"CallTimeout", config.call_timeout_ms)
        .Dword(u"Workers", config.workers)
        .Dword(u"MaxWorkers", config.max_workers);
    // On failure, the config may be partly filled, and no transport has been chosen from it.
    if (FAILED(reader.Result()))
        return reader.Result();
    // The strongest configured way wins; nothing falls back to a weaker one later.
    if (has_socket) {
        config.transport = Transport::unix_socket;
    } else if (tls_port) {
        config.transport = Transport::tls;
        config.port = *tls_port;
    } else if (plain_port) {
        config.transport = Transport::plain;
        config.port = *plain_port;
    } else if (!IsThisMachine(server)) {
        // A key with none of the three values leaves this machine on the default Unix socket, with
        // port 0; a remote name gets no way to reach it.
        return RPC_S_SERVER_UNAVAILABLE_HR;
    }
    return S_OK;
}

} // namespace mvr::rpc
