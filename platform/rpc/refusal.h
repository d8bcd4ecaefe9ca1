#pragma once
// Refusing a new connection with a reason its client can show.
#include "platform/rpc/forwarding_stream.h"

#include <kj/async-io.h>

#include <functional>
#include <string>

namespace mvr::rpc::detail {

// Sends the client an abort of the RPC protocol carrying `reason` (its calls fail with
// that text), then closes gently (below).
kj::Promise<void> RefuseWithReason(kj::Own<kj::AsyncIoStream> stream, std::string reason);

// Closes our side and lets the stream go once the client has closed its own, or after two
// seconds: closing with the client's data unread would reset the connection and lose what
// we sent last on the way.
kj::Promise<void> CloseGently(kj::Own<kj::AsyncIoStream> stream);

// The socket under a TLS handshake. A refused handshake ends with an alert that tells
// the client why; so when the handshake fails, the socket is handed to `linger` (to be
// closed gently) rather than closed under the alert. Once the handshake has succeeded,
// Disarm: the connection closes as any other.
class LingeringStream final : public ForwardingStream {
public:
    using Linger = std::function<void(kj::Own<kj::AsyncIoStream>)>;
    LingeringStream(kj::Own<kj::AsyncIoStream> inner, Linger linger)
        : ForwardingStream(kj::mv(inner)), linger_(std::move(linger)) {}
    ~LingeringStream();
    void Disarm() { linger_ = nullptr; }

private:
    Linger linger_;
};

} // namespace mvr::rpc::detail
