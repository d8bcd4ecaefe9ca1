#pragma once
// One client connection on the server, with what bounds it: what it may make the server
// hold, how long it may stay silent at first, and how long its answers may wait for it.
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace mvr::rpc::detail {

// Counts what the server holds for one connection: each question of the client (a call
// or a bootstrap) from its arrival until the client's Finish, with its answer once
// sent. The client's stream is read only while the count stays within the bound.
class MeteredNetwork final : public capnp::TwoPartyVatNetworkBase {
public:
    MeteredNetwork(capnp::TwoPartyVatNetwork& inner, std::size_t limit_bytes)
        : inner_(inner), limit_(limit_bytes) {}

    bool OverLimit() const { return held_ > limit_; }
    std::size_t Held() const { return held_; }
    // True once a whole first message has come.
    bool FirstMessageIn() const { return first_in_; }

    kj::Maybe<kj::Own<Connection>> connect(capnp::rpc::twoparty::VatId::Reader) override {
        return nullptr; // the server never calls a client's bootstrap
    }
    kj::Promise<kj::Own<Connection>> accept() override;

private:
    class Metered;
    class MeteredMessage;
    void Arrived(const capnp::rpc::Message::Reader& message, std::size_t words);
    void Answered(const capnp::rpc::Message::Reader& message, std::size_t words);

    capnp::TwoPartyVatNetwork& inner_;
    const std::size_t limit_;
    std::unordered_map<std::uint32_t, std::size_t> questions_; // id -> bytes held for it
    std::size_t held_ = 0;
    bool first_in_ = false;
};

// Follows the message framing of the client's stream (segment count, segment sizes,
// body) and refuses a message larger than the bound as soon as its segment table says
// so, before Cap'n Proto allocates or waits for it. The reader's own limit cannot serve:
// Cap'n Proto also refuses to send anything larger than it would read, and answers (a
// day's messages) are far larger than calls.
class FrameGuard {
public:
    explicit FrameGuard(std::size_t limit_bytes) : limit_(limit_bytes) {}
    // False once the bytes read so far hold a message over the bound (or a segment table
    // no client writes).
    bool Feed(const kj::byte* bytes, std::size_t size);

private:
    bool HeaderByte(kj::byte b);

    std::size_t limit_;
    std::uint32_t field_ = 0;      // the table's 32-bit field being read
    std::size_t header_bytes_ = 0; // bytes of the segment table read so far
    std::size_t header_size_ = 8;  // its size, padding included, once the count is known
    std::uint32_t segments_ = 0;
    std::size_t body_bytes_ = 0; // announced so far
    std::size_t body_left_ = 0;  // of the current message, once its table is read
    bool in_body_ = false;
};

// The client's stream, read only while the answers queued for it stay few and the
// connection stays within its memory bound.
class PacedStream final : public kj::AsyncIoStream {
public:
    PacedStream(kj::Own<kj::AsyncIoStream> inner, std::size_t message_limit)
        : inner_(kj::mv(inner)), guard_(message_limit) {}
    void Pace(capnp::TwoPartyVatNetwork& network, MeteredNetwork& meter) {
        network_ = &network;
        meter_ = &meter;
    }
    // How long reading has been held back for memory (0 when it is not).
    kj::Duration HeldBackFor() const;

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override;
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
    capnp::TwoPartyVatNetwork* network_ = nullptr;
    MeteredNetwork* meter_ = nullptr;
    std::optional<kj::TimePoint> held_since_;
    FrameGuard guard_;
};

struct ConnectionLimits {
    std::size_t memory_bytes;
    kj::Duration first_message; // time a new connection has to bring its first message
    kj::Duration stall;         // time an answer may wait for the client to read it
};

// Why a connection ended early.
enum class DropReason { none, silent, stalled, over_memory, unanswered };

struct Connection {
    Connection(kj::Own<kj::AsyncIoStream> s, capnp::Capability::Client bootstrap,
               const ConnectionLimits& limits);
    // Resolves when the connection must go: the client disconnected (reason none) or
    // broke one of the bounds.
    kj::Promise<DropReason> WhenDone();

    ConnectionLimits limits;
    kj::Own<PacedStream> stream;
    capnp::TwoPartyVatNetwork network;
    MeteredNetwork meter;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

} // namespace mvr::rpc::detail
