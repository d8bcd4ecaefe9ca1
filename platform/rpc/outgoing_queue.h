#pragma once
// The messages a server connection sends, written to its stream one after the other.
// Cap'n Proto's own two-party network (this version) chains each write onto the one before:
// a client that stops reading turns its queue into a chain of promises as long as the
// queue, whose destruction recurses once per message and overflows the stack. This queue
// is a plain list, whatever its length it is torn down in a loop, and it tells how much
// it holds and for how long.
#include <capnp/message.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace mvr::rpc::detail {

// A message being built and, once sent, queued: held by both until each lets go.
struct SharedMessage : kj::Refcounted {
    explicit SharedMessage(uint first_segment_words) : message(first_segment_words) {}
    capnp::MallocMessageBuilder message;
};

class OutgoingQueue {
public:
    // `written(bytes)` is told, for each message once it has gone (or is dropped when the
    // stream fails or the queue goes), the bytes it was queued with.
    OutgoingQueue(kj::AsyncOutputStream& stream, std::function<void(std::size_t)> written);
    ~OutgoingQueue();
    OutgoingQueue(const OutgoingQueue&) = delete;
    OutgoingQueue& operator=(const OutgoingQueue&) = delete;

    // Queues `message` to be sent after every message queued before it; `bytes` is what
    // the caller counts it as until it has gone.
    void Push(kj::Own<SharedMessage> message, std::size_t bytes);

    std::size_t Count() const { return entries_.size(); }
    // How long the message now being sent has waited to be taken by the stream: since it
    // was queued or since the one before it went, whichever is later; 0 when none waits.
    kj::Duration WaitTime() const;
    // Resolves once every message queued so far has gone; fails as the stream does.
    kj::Promise<void> Drained();
    // Fails when a write to the stream fails; never resolves otherwise.
    kj::Promise<void> WhenFailed() { return failed_.addBranch(); }

private:
    struct Entry {
        kj::Own<SharedMessage> message;
        std::size_t bytes;
        kj::TimePoint queued;
    };

    kj::Promise<void> WriteNext();
    void Pop();
    void Fail(kj::Exception&& e);

    kj::AsyncOutputStream& stream_;
    std::function<void(std::size_t)> written_;
    std::deque<Entry> entries_;
    kj::TimePoint front_since_ = kj::origin<kj::TimePoint>();
    bool writing_ = false;
    kj::Maybe<kj::Promise<void>> writer_;
    kj::Maybe<kj::Exception> failure_;
    kj::Vector<kj::Own<kj::PromiseFulfiller<void>>> drained_;
    kj::Own<kj::PromiseFulfiller<void>> fail_;
    kj::ForkedPromise<void> failed_ = nullptr;
};

// A message of the server's, built in place and queued on `queue` when sent; `sending` is
// told of it first, and answers the bytes it is to count as while queued.
class QueuedMessage final : public capnp::OutgoingRpcMessage {
public:
    using Sending = std::function<std::size_t(capnp::AnyPointer::Reader body, std::size_t words)>;
    // `until_sent` is let go of once the message is queued (or goes unsent).
    QueuedMessage(OutgoingQueue& queue, uint first_segment_words, Sending sending,
                  std::shared_ptr<void> until_sent);

    capnp::AnyPointer::Builder getBody() override;
    void setFds(kj::Array<int>) override {} // the server passes no descriptors
    void send() override;
    size_t sizeInWords() override;

private:
    OutgoingQueue& queue_;
    kj::Own<SharedMessage> message_;
    Sending sending_;
    std::shared_ptr<void> until_sent_;
};

} // namespace mvr::rpc::detail
