#pragma once
// One client connection on the server, with what bounds it: what it may make the server
// hold (alone, and with every connection of its caller), how long it may stay silent at
// first, and how long its answers may wait for it.
#include "platform/base/hresult.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/outgoing_queue.h"
#include "platform/rpc/streams.h"

#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.capnp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace mvr::rpc::detail {

// Counts what the server holds for one connection, and charges it to the caller's
// account: each message from the moment its frame announces it; then each question of
// the client (a call or a bootstrap), as it came and decoded, with the capabilities it
// brought, until the client's Finish; each message sent from when it is queued until it
// has gone and Cap'n Proto is done with it, whatever the client sends meanwhile (an
// answer's room, taken before the answer was made, until then); and each question
// answered unread until its Finish. It answers the calls the stream skipped, for their
// size or while the connection or its caller holds too much, the calls that bring more
// capabilities than a call may, and the calls that ask the server to keep their results,
// before Cap'n Proto sees them; and keeps the reason the connection ended for. The messages the
// server sends go through a queue of its own (see OutgoingQueue).
class MeteredNetwork final : public capnp::TwoPartyVatNetworkBase, public Pacer {
public:
    // `socket` and `stall`: the connection's socket and how long its client may take
    // nothing (see OutgoingQueue); `sent` is told of its queue while it lives. Once
    // `stopping` resolves the connection ends with its reason (see Connection).
    MeteredNetwork(capnp::TwoPartyVatNetwork& inner, kj::AsyncOutputStream& stream,
                   std::optional<int> socket, std::shared_ptr<ConnectionUse> use,
                   kj::Duration stall, std::shared_ptr<SentRef> sent,
                   kj::Promise<kj::Exception> stopping);
    ~MeteredNetwork();

    std::size_t Held() const { return use_->held; }
    // A look at what the client took of what was sent to it (at the loop's running time).
    void Look(kj::TimePoint now) { outgoing_->Look(now); }
    // Owing bytes, it has taken none for longer than its pace allows.
    bool Stalled(kj::TimePoint now) const { return outgoing_->Overdue(now); }
    // Tells the callbacks waiting for it to take them that it will not: false when none wait.
    bool GiveUpWaiting() { return outgoing_->GiveUpWaiting(); }
    // True once a whole first message has come.
    bool FirstMessageIn() const { return first_in_; }
    // Why the server ended the connection, when the client broke the protocol: the reason
    // it sent the client. Empty when the client went away.
    const std::string& Broken() const { return broken_; }

    // Pacer
    Pace Next(std::size_t bytes, bool& for_memory) override;
    Pace NoCall(std::size_t bytes, std::optional<capnp::rpc::Message::Which> which,
                bool& for_memory) override;
    void Announced(std::size_t bytes) override;
    void Refused(std::uint32_t question, std::size_t bytes, bool too_large) override;

    kj::Maybe<kj::Own<Connection>> connect(capnp::rpc::twoparty::VatId::Reader) override {
        return nullptr; // the server never calls a client's bootstrap
    }
    kj::Promise<kj::Own<Connection>> accept() override;

private:
    class Metered;
    void Arrived(const capnp::rpc::Message::Reader& message, std::size_t words);
    // The bytes a message about to be queued holds until it has gone.
    std::size_t Sending(const capnp::rpc::Message::Reader& message, std::size_t words);
    kj::Own<capnp::OutgoingRpcMessage> NewMessage(uint first_segment_words);
    // False for a Finish of a question the server answered without reading it: that
    // Finish is the layer's, Cap'n Proto never knew the question. False too for a call
    // the layer answers itself (one that asks the server to keep its results, one that
    // brings more capabilities than a call may, one that comes while the connection or
    // its caller is beyond a memory bound). A message no client sends (an answer bringing
    // more capabilities than a call may) ends the connection.
    bool Deliver(const capnp::rpc::Message::Reader& message);
    bool DeliverCall(const capnp::rpc::Call::Reader& call);
    // Answers a call the layer refuses, and lets go of what it held.
    void RefuseCall(std::uint32_t question, HRESULT hr, const std::string& text);
    // Answers `question` with a status alone, as Cap'n Proto never will; it counts as
    // refused until the client's Finish.
    void Answer(std::uint32_t question, HRESULT hr, const std::string& text);
    void Hold(std::size_t bytes);
    void Release(std::size_t bytes);

    capnp::TwoPartyVatNetwork& inner_;
    std::shared_ptr<ConnectionUse> use_; // what the connection holds, and its bound
    const std::shared_ptr<CallerAccount>& account_ = use_->account;
    Metered* connection_ = nullptr;                            // the one connection, once accepted
    std::unordered_map<std::uint32_t, std::size_t> questions_; // id -> bytes held for it
    std::unordered_set<std::uint32_t> refused_; // questions answered unread, until finished
    std::optional<OutgoingQueue> outgoing_;
    std::shared_ptr<SentRef> sent_;
    kj::ForkedPromise<kj::Exception> stopping_;
    std::size_t announced_ = 0; // the message being read, until it has come
    bool first_in_ = false;
    std::string broken_;
};

struct ConnectionLimits {
    std::size_t memory_bytes;
    kj::Duration first_message; // time a new connection has to bring its first message
    kj::Duration stall;         // time the client may take nothing of what waits for it, and
                                // a message begun for the client to send the rest of it
};

// Why a connection ended early.
enum class DropReason { none, silent, stalled, over_memory, unanswered, broken, half_message };

struct Connection {
    // `socket`: the descriptor beneath `s` (beneath its TLS, say), when known; `sent` is
    // told of the messages it sends while it lives (callbacks are timed by them). Once
    // `stopping` resolves (the server stops) no more is read: what is queued goes, then
    // an abort with that reason, which the client's calls still unanswered end with, and
    // the connection closes.
    Connection(kj::Own<kj::AsyncIoStream> s, std::optional<int> socket,
               capnp::Capability::Client bootstrap, const ConnectionLimits& limits,
               std::shared_ptr<ConnectionUse> use, std::shared_ptr<SentRef> sent = {},
               kj::Promise<kj::Exception> stopping = kj::NEVER_DONE);
    // Resolves when the connection must go: the client disconnected (reason none, or
    // broken when it broke the protocol) or broke one of the bounds.
    kj::Promise<DropReason> WhenDone();

    ConnectionLimits limits;
    Charge buffer; // the stream's read buffer, against the caller's memory
    kj::Own<PacedStream> stream;
    capnp::TwoPartyVatNetwork network;
    MeteredNetwork meter;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

} // namespace mvr::rpc::detail
