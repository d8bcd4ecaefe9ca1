#include "platform/rpc/outgoing_queue.h"

#include "platform/rpc/running_clock.h"

#include <utility>

namespace mvr::rpc::detail {

namespace {

// What a write hands the socket at once: at least this, which a Unix socket takes whole, as
// one of its blocks, or not at all, so that what the client was handed is known to the byte
// and the socket frees a block each time the client has read this much; more where the socket
// has room for it (ClientTaking::WriteSize), up to the most, so that a client that keeps up
// is not handed a large answer in many small writes.
constexpr std::size_t kLeastWrite = 16 * 1024;
constexpr std::size_t kMostWrite = 1024 * 1024;

} // namespace

OutgoingQueue::OutgoingQueue(kj::AsyncOutputStream& stream, std::optional<int> socket,
                             kj::Duration timeout)
    : stream_(stream), taking_(socket, timeout, RunningNow()) {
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
    entries_.push_back(kj::mv(message));
    ++pushed_;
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

// One message at a time, a slice at a time; each step is a fresh promise, so the chain never
// grows.
kj::Promise<void> OutgoingQueue::WriteNext() {
    if (entries_.empty()) {
        for (auto& f : drained_)
            f->fulfill();
        drained_.clear();
        writing_ = false;
        return kj::READY_NOW;
    }
    slices_.Start(entries_.front()->message);
    return WriteSlices();
}

kj::Promise<void> OutgoingQueue::WriteSlices() {
    std::size_t bytes = 0;
    const auto slice = slices_.Next(taking_.WriteSize(kLeastWrite, kMostWrite), bytes);
    if (bytes == 0) {
        entries_.pop_front();
        Went();
        return WriteNext();
    }
    return stream_.write(slice).then([this, bytes] {
        taking_.Handed(bytes);
        return WriteSlices();
    });
}

// Messages are awaited in the order they were queued (each caller awaits the message it has
// just queued): those handed are a prefix, and so are those taken, so each look and each
// message gone costs what it settles, however many are awaited.
void OutgoingQueue::Went() {
    ++went_;
    std::optional<std::uint64_t> end;
    for (; ended_ < awaited_.size() && awaited_[ended_].number <= went_; ++ended_) {
        if (!end)
            end = taking_.End();
        awaited_[ended_].end = end;
    }
    Settle();
}

void OutgoingQueue::Settle() {
    while (!awaited_.empty()) {
        Awaited& front = awaited_.front();
        // One whose caller went (a callback answered at once) is let go of.
        const bool gone = !front.fulfiller->isWaiting();
        if (!gone && (!front.end || taking_.Taken() < *front.end))
            return;
        if (!gone)
            front.fulfiller->fulfill(true);
        if (front.end)
            --ended_;
        awaited_.pop_front();
    }
}

bool OutgoingQueue::GiveUpWaiting() {
    for (auto& awaited : awaited_)
        awaited.fulfiller->fulfill(false);
    ended_ = 0;
    return !std::exchange(awaited_, {}).empty();
}

void OutgoingQueue::Look(kj::TimePoint now) {
    Settle(); // lets go of callbacks answered meanwhile
    taking_.Look(now, !entries_.empty() || !awaited_.empty());
    Settle();
}

kj::Promise<bool> OutgoingQueue::Taken(std::uint64_t number) {
    KJ_IF_MAYBE (e, failure_)
        return kj::cp(*e);
    auto paf = kj::newPromiseAndFulfiller<bool>();
    awaited_.push_back(Awaited{number, std::nullopt, kj::mv(paf.fulfiller)});
    // Handed already: it ends where all handed so far do.
    if (ended_ + 1 == awaited_.size() && number <= went_) {
        awaited_.back().end = taking_.End();
        ++ended_;
    }
    Settle();
    return kj::mv(paf.promise);
}

void OutgoingQueue::Fail(kj::Exception&& e) {
    writing_ = false;
    while (!entries_.empty())
        entries_.pop_front();
    for (auto& f : drained_)
        f->reject(kj::cp(e));
    drained_.clear();
    for (auto& awaited : awaited_)
        awaited.fulfiller->reject(kj::cp(e));
    awaited_.clear();
    ended_ = 0;
    fail_->reject(kj::cp(e));
    failure_ = kj::mv(e);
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
