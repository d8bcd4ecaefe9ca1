#pragma once
// Endpoint settings of the remote-object layer, kept in the registry.
//
// Server: HKLM\<key> (the gateway's is kServerKey):
//   "SocketPath"  REG_SZ     Unix socket for callers on this machine (default kDefaultSocketPath)
//   "TlsPort"     REG_DWORD  TLS over TCP with client certificates; absent: no TLS endpoint
//   "TlsAddress"  REG_SZ     address to listen on for TLS (default "*", every address)
//   "CertFile", "KeyFile" REG_SZ  the server's certificate chain and private key (PEM)
//   "CAFile"      REG_SZ     the CA that client certificates must be signed by (PEM)
//   "Domain"      REG_SZ     the domain of certificate accounts (default this machine's name)
//   "PlainPort"   REG_DWORD  unencrypted TCP (calls at level 2); absent: off
//   "PlainAddress" REG_SZ    address for it (default "127.0.0.1")
//   "CallTimeout" REG_DWORD  ms a callback into a client may take (default 25000, below
//                            the clients' call time-out, so that a caller whose call
//                            waits on a hung client's callback still gets our answer);
//                            also how long a client may take no byte of what waits to
//                            be sent to it, and a message begun for the client to send
//                            the rest of it
//   "Workers"     REG_DWORD  threads kept to run incoming calls (default 16)
//   "MaxWorkers"  REG_DWORD  threads the pool grows to while calls wait (default 256);
//                            calls made from callbacks may take as many again
//   "MaxConnectionsPerCaller" REG_DWORD  connections one caller may hold: one uid on the
//                            Unix socket, one certificate over TLS (one address until its
//                            handshake is done), one address over plain TCP (default 160:
//                            two objects for each of 74 client slots, and some room)
//   "FirstMessageTimeout" REG_DWORD  ms a new connection has to bring its first message
//                            (default 10000)
//   "ConnectionMemory" REG_DWORD  bytes one connection may make the server hold: calls
//                            waiting or running, and answers the client has not yet let
//                            go of (default 32 MiB); beyond it, its calls are refused
//                            unread
//   "CallerMemory" REG_DWORD bytes the server holds for one caller (all its connections:
//                            their messages, calls, answers, live objects and read
//                            buffers) before it refuses the caller's new calls and objects
//                            (default 512 MiB: room for a whole day of a data log of up to
//                            128 MiB, as the default DataLogSize of 100 MiB gives; an
//                            answer takes at most twice the log's bytes on the wire, and
//                            twice that while it is made)
//   "ServerMemory" REG_DWORD bytes the server holds for all callers before it refuses the
//                            calls and objects of those holding more than their share
//                            (default 1 GiB)
// A TLS or plain port of 0 takes any free port (Server::TlsPort() tells which).
//
// Client: HKLM\Software\MVR\Rpc\Servers\<server name>:
//   "SocketPath"  REG_SZ     reach the server over this Unix socket, or else
//   "TlsPort"     REG_DWORD  over TLS to "Host" (default the server name), verifying the
//                            server's certificate against "CAFile" and presenting
//                            "CertFile"/"KeyFile", or else
//   "PlainPort"   REG_DWORD  unencrypted TCP to "Host" (only when configured)
//   "CallTimeout" REG_DWORD  ms a call may take (default 30000)
//   "Workers"     REG_DWORD  threads kept to run incoming callbacks (default 8)
//   "MaxWorkers"  REG_DWORD  threads that pool grows to while callbacks wait (default 64)
// A server name without a key means this machine over kDefaultSocketPath when it is
// empty, "localhost" or this machine's name, and no server otherwise.
#include "platform/base/hresult.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::rpc {

inline constexpr std::u16string_view kServerKey = u"Software\\ZARIX\\KOV_Service\\Rpc";
inline constexpr std::u16string_view kClientServersKey = u"Software\\MVR\\Rpc\\Servers";
inline constexpr std::string_view kDefaultSocketPath = "/run/mvr/KOV_Service.sock";
inline constexpr DWORD kDefaultCallTimeoutMs = 30000;
inline constexpr DWORD kDefaultCallbackTimeoutMs = 25000;

struct TlsFiles {
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
};

struct ServerConfig {
    std::string socket_path = std::string(kDefaultSocketPath);
    std::optional<std::uint16_t> tls_port;
    std::string tls_address = "*";
    TlsFiles tls;
    std::u16string domain; // empty: this machine's name
    std::optional<std::uint16_t> plain_port;
    std::string plain_address = "127.0.0.1";
    DWORD call_timeout_ms = kDefaultCallbackTimeoutMs;
    DWORD workers = 16;
    DWORD max_workers = 256;
    DWORD max_connections_per_caller = 160;
    DWORD first_message_timeout_ms = 10000;
    DWORD connection_memory = DWORD{32} << 20;
    DWORD caller_memory = DWORD{512} << 20;
    DWORD server_memory = DWORD{1} << 30;
};

enum class Transport { unix_socket, tls, plain };

struct ClientConfig {
    Transport transport = Transport::unix_socket;
    std::string socket_path = std::string(kDefaultSocketPath);
    std::string host;
    std::uint16_t port = 0;
    TlsFiles tls;
    DWORD call_timeout_ms = kDefaultCallTimeoutMs;
    DWORD workers = 8;
    DWORD max_workers = 64;
};

// S_OK, or the registry's error as an HRESULT (a missing key is not an error: the
// defaults stay).
HRESULT ReadServerConfig(std::u16string_view key, ServerConfig& config);
// RPC_S_SERVER_UNAVAILABLE (as an HRESULT) for a remote server name nobody configured.
HRESULT ReadClientConfig(std::u16string_view server, ClientConfig& config);

inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = MakeHresult(0x800706BA);

} // namespace mvr::rpc
