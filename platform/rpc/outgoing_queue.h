#pragma once
// The messages a server connection sends, written to its stream one after the other.
// Cap'n Proto's own two-party network (this version) chains each write onto the one before:
// a client that stops reading turns its queue into a chain of promises as long as the
// queue, whose destruction recurses once per message and overflows the stack. This queue
// is a plain list, whatever its length it is torn down in a loop, and it tells how long
// the client has taken nothing of it.
#include "platform/rpc/memory_budget.h"

#include <capnp/message.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace mvr::rpc::detail {

// A message being built and, once sent, queued: held by both until each lets go. What it
// makes the server hold is charged from when it is sent until both have let go of it
// (the queue once it has gone, Cap'n Proto when it is done with it), whatever the client
// sends meanwhile.
struct SharedMessage : kj::Refcounted {
    explicit SharedMessage(uint first_segment_words) : message(first_segment_words) {}
    capnp::MallocMessageBuilder message;
    std::optional<ConnectionHold> held;
};

class OutgoingQueue {
public:
    // `socket`: the connection's socket, whose bytes not yet taken by the client tell how
    // it takes what is sent (none: only whole messages gone tell).
    OutgoingQueue(kj::AsyncOutputStream& stream, std::optional<int> socket);
    ~OutgoingQueue();
    OutgoingQueue(const OutgoingQueue&) = delete;
    OutgoingQueue& operator=(const OutgoingQueue&) = delete;

    // Queues `message` to be sent after every message queued before it.
    void Push(kj::Own<SharedMessage> message);

    std::size_t Count() const { return entries_.size(); }
    // How long the client has taken nothing of what waits for it, as seen at each call (the
    // connection's looks): since the socket's count of bytes it has not taken last changed
    // (it took some, and room came for more), since a message last went, or since something
    // came to wait; 0 when nothing waits. However slowly a client takes, this stays short.
    kj::Duration UntakenFor();
    // Resolves once every message queued so far has gone; fails as the stream does.
    kj::Promise<void> Drained();
    // Fails when a write to the stream fails; never resolves otherwise.
    kj::Promise<void> WhenFailed() { return failed_.addBranch(); }

private:
    kj::Promise<void> WriteNext();
    void Fail(kj::Exception&& e);

    kj::AsyncOutputStream& stream_;
    const std::optional<int> socket_;
    std::deque<kj::Own<SharedMessage>> entries_;
    kj::TimePoint taken_at_ = kj::origin<kj::TimePoint>();
    int untaken_ = -1; // the socket's bytes not taken at the last look
    bool writing_ = false;
    kj::Maybe<kj::Promise<void>> writer_;
    kj::Maybe<kj::Exception> failure_;
    kj::Vector<kj::Own<kj::PromiseFulfiller<void>>> drained_;
    kj::Own<kj::PromiseFulfiller<void>> fail_;
    kj::ForkedPromise<void> failed_ = nullptr;
};

// A message of the server's, built in place and queued on `queue` when sent, charged to
// `use` from then on; `sending` is told of it first, and answers the bytes it counts as.
class QueuedMessage final : public capnp::OutgoingRpcMessage {
public:
    using Sending = std::function<std::size_t(capnp::AnyPointer::Reader body, std::size_t words)>;
    // `until_sent` (the room of the answer it carries) is let go of once the message is
    // charged and queued (or goes unsent).
    QueuedMessage(OutgoingQueue& queue, uint first_segment_words, Sending sending,
                  std::shared_ptr<ConnectionUse> use, std::shared_ptr<void> until_sent);

    capnp::AnyPointer::Builder getBody() override;
    void setFds(kj::Array<int>) override {} // the server passes no descriptors
    void send() override;
    size_t sizeInWords() override;

private:
    OutgoingQueue& queue_;
    kj::Own<SharedMessage> message_;
    Sending sending_;
    std::shared_ptr<ConnectionUse> use_;
    std::shared_ptr<void> until_sent_;
};

} // namespace mvr::rpc::detail
