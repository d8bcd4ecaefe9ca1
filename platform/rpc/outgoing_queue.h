#pragma once
// The messages a server connection sends, written to its stream one after the other.
// Cap'n Proto's own two-party network (this version) chains each write onto the one before:
// a client that stops reading turns its queue into a chain of promises as long as the
// queue, whose destruction recurses once per message and overflows the stack. This queue
// is a plain list, whatever its length it is torn down in a loop, and it tells what the
// client took of it: whether it has taken nothing for too long, and when it has taken a
// given message.
#include "platform/rpc/client_taking.h"
#include "platform/rpc/freed_memory.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/message_slices.h"

#include <capnp/message.h>
#include <capnp/rpc.h>
#include <kj/async-io.h>
#include <kj/time.h>

#include <cstddef>
#include <cstdint>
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
    MappedMessageBuilder message;
    std::optional<ConnectionHold> held;
};

// The messages a connection sends, as far as a call's time-out goes: a callback into a
// client is timed from when the client has taken its message, not while the message waits
// behind what the client is still taking. Loop thread only.
class SentMessages {
public:
    // Messages queued so far, in all: the number of the last one.
    virtual std::uint64_t Pushed() const = 0;
    // Resolves to true once the client has taken message `number` and all before it, to
    // false when it was found to take nothing for longer than it may first; fails when the
    // connection fails first.
    virtual kj::Promise<bool> Taken(std::uint64_t number) = 0;

protected:
    ~SentMessages() = default;
};

// A connection's messages while it lives (loop thread only): none once it has ended.
struct SentRef {
    SentMessages* messages = nullptr;
};

class OutgoingQueue final : public SentMessages {
public:
    // `socket`: the connection's socket, which tells what the client took of what it was
    // sent (none: what went to the stream counts as taken); `timeout`: how long a client may
    // take nothing before it has shown its pace.
    OutgoingQueue(kj::AsyncOutputStream& stream, std::optional<int> socket, kj::Duration timeout);
    ~OutgoingQueue();
    OutgoingQueue(const OutgoingQueue&) = delete;
    OutgoingQueue& operator=(const OutgoingQueue&) = delete;

    // Queues `message` to be sent after every message queued before it.
    void Push(kj::Own<SharedMessage> message);

    std::size_t Count() const { return entries_.size(); }
    // A look at what the client took (the connection's looks, at the loop's running time).
    void Look(kj::TimePoint now);
    // Owing bytes, the client has taken none for longer than its pace allows (see
    // ClientTaking): one that takes bytes, however slowly, is not.
    bool Overdue(kj::TimePoint now) const { return taking_.Overdue(now); }
    // Tells those awaiting messages the client has not taken that it will not: false when
    // none were awaited.
    bool GiveUpWaiting();
    // Resolves once every message queued so far has gone; fails as the stream does.
    kj::Promise<void> Drained();
    // Fails when a write to the stream fails; never resolves otherwise.
    kj::Promise<void> WhenFailed() { return failed_.addBranch(); }

    // SentMessages
    std::uint64_t Pushed() const override { return pushed_; }
    kj::Promise<bool> Taken(std::uint64_t number) override;

private:
    // A message whose taking is awaited: where it ends, once it has been handed whole.
    struct Awaited {
        std::uint64_t number;
        std::optional<std::uint64_t> end;
        kj::Own<kj::PromiseFulfiller<bool>> fulfiller;
    };

    kj::Promise<void> WriteNext();
    kj::Promise<void> WriteSlices();
    // The front message has been handed whole.
    void Went();
    // Tells those awaiting messages the client has taken.
    void Settle();
    void Fail(kj::Exception&& e);

    kj::AsyncOutputStream& stream_;
    ClientTaking taking_;
    std::deque<kj::Own<SharedMessage>> entries_;
    MessageSlices slices_; // of the front message, while it is written
    std::uint64_t pushed_ = 0;
    std::uint64_t went_ = 0;      // messages handed whole
    std::deque<Awaited> awaited_; // in the order they were asked for
    std::size_t ended_ = 0;       // those at its front whose end is known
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
