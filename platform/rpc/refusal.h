#pragma once
// Refusing a new connection with a reason its client can show.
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
class LingeringStream final : public kj::AsyncIoStream {
public:
    using Linger = std::function<void(kj::Own<kj::AsyncIoStream>)>;
    LingeringStream(kj::Own<kj::AsyncIoStream> inner, Linger linger)
        : inner_(kj::mv(inner)), linger_(std::move(linger)) {}
    ~LingeringStream();
    void Disarm() { linger_ = nullptr; }

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
        return inner_->tryRead(buffer, min_bytes, max_bytes);
    }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return inner_->write(buffer, size);
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return inner_->write(pieces);
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }

private:
    kj::Own<kj::AsyncIoStream> inner_;
    Linger linger_;
};

} // namespace mvr::rpc::detail
