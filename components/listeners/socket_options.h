#pragma once
// Socket set-up and closing shared by both listeners.
#include "components/listeners/listener_reporter.h"
#include "platform/base/hresult.h"
#include "platform/sync/socket_events.h"

#include <netinet/in.h>
#include <optional>
#include <string>

namespace mvr::listeners {

inline HRESULT WsaResult(int wsa_error) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(wsa_error));
}

// 0 or the WSAE error of setsockopt.
int SetOption(SOCKET s, int level, int name, int value);
int SetLingerZero(SOCKET s);
// The option's value, when it can be read.
std::optional<int> GetOption(SOCKET s, int level, int name);

// An IPv4 socket address from a dotted text; nullopt for INADDR_NONE.
std::optional<sockaddr_in> DottedAddress(const std::string& text, std::uint16_t port);
// The peer's address as dotted text.
std::string DottedText(const sockaddr_in& address);

// Waits, at most `timeout_ms`, until the peer has taken everything written; an abortive
// close (SO_LINGER 0) would otherwise throw away what is still queued, a Logout say.
void DrainSendQueue(SOCKET s, DWORD timeout_ms);

// Waits, at most `timeout_ms`, until the socket can take more bytes; false on time-out.
bool WaitWritable(SOCKET s, DWORD timeout_ms);

// Traces the buffer sizes and TCP_NODELAY of a newly connected socket.
void TraceOptions(SOCKET s, const Reporter& reports, std::u16string_view function);

} // namespace mvr::listeners
