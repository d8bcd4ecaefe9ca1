#include "platform/rpc/outgoing_queue.h"

#include "platform/rpc/loop.h"
#include "platform/sync/socket_events.h"

#include <capnp/serialize-async.h>

namespace mvr::rpc::detail {

OutgoingQueue::OutgoingQueue(kj::AsyncOutputStream& stream, std::optional<int> socket)
    : stream_(stream), socket_(socket) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    fail_ = kj::mv(paf.fulfiller);
    failed_ = paf.promise.fork();
}

OutgoingQueue::~OutgoingQueue() {
    writer_ = nullptr; // the write under way refers to the front message
    while (!entries_.empty())
        entries_.pop_front();
}

void OutgoingQueue::Push(kj::Own<SharedMessage> message) {
    if (failure_ != nullptr)
        return; // the stream is gone: nothing more goes out
    if (entries_.empty())
        taken_at_ = Loop::Get().Timer().now(); // nothing was owed until now
    entries_.push_back(kj::mv(message));
    if (writing_)
        return;
    // The writer before has ended: replacing it destroys no promise from within itself.
    writing_ = true;
    // A write the stream refuses at once throws: it fails the writer, not the sender.
    writer_ = kj::evalNow([this] {
                  return WriteNext();
              }).catch_([this](kj::Exception&& e) {
                    Fail(kj::mv(e));
                }).eagerlyEvaluate(nullptr);
}

// One message at a time; each step is a fresh promise, so the chain never grows.
kj::Promise<void> OutgoingQueue::WriteNext() {
    if (entries_.empty()) {
        for (auto& f : drained_)
            f->fulfill();
        drained_.clear();
        writing_ = false;
        return kj::READY_NOW;
    }
    return capnp::writeMessage(stream_, entries_.front()->message).then([this] {
        entries_.pop_front();
        taken_at_ = Loop::Get().Timer().now();
        return WriteNext();
    });
}

void OutgoingQueue::Fail(kj::Exception&& e) {
    writing_ = false;
    while (!entries_.empty())
        entries_.pop_front();
    for (auto& f : drained_)
        f->reject(kj::cp(e));
    drained_.clear();
    fail_->reject(kj::cp(e));
    failure_ = kj::mv(e);
}

kj::Duration OutgoingQueue::UntakenFor() {
    if (entries_.empty())
        return 0 * kj::SECONDS;
    const auto now = Loop::Get().Timer().now();
    // The count moves only as the client takes bytes: down as it reads, up as the room it
    // made is filled again.
    if (socket_) {
        const auto untaken = sync::UnacknowledgedBytes(*socket_);
        if (untaken.ok() && untaken.value != untaken_) {
            untaken_ = untaken.value;
            taken_at_ = now;
        }
    }
    return now - taken_at_;
}

kj::Promise<void> OutgoingQueue::Drained() {
    KJ_IF_MAYBE (e, failure_)
        return kj::cp(*e);
    if (entries_.empty())
        return kj::READY_NOW;
    auto paf = kj::newPromiseAndFulfiller<void>();
    drained_.add(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
}

QueuedMessage::QueuedMessage(OutgoingQueue& queue, uint first_segment_words, Sending sending,
                             std::shared_ptr<ConnectionUse> use, std::shared_ptr<void> until_sent)
    : queue_(queue), message_(kj::refcounted<SharedMessage>(first_segment_words)),
      sending_(std::move(sending)), use_(std::move(use)), until_sent_(std::move(until_sent)) {}

capnp::AnyPointer::Builder QueuedMessage::getBody() {
    return message_->message.getRoot<capnp::AnyPointer>();
}

void QueuedMessage::send() {
    const std::size_t words = message_->message.sizeInWords();
    message_->held.emplace(
        use_, sending_(message_->message.getRoot<capnp::AnyPointer>().asReader(), words));
    queue_.Push(kj::addRef(*message_));
    until_sent_.reset();
}

size_t QueuedMessage::sizeInWords() {
    return message_->message.sizeInWords();
}

} // namespace mvr::rpc::detail
