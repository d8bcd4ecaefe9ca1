#include "platform/rpc/connection.h"

#include "platform/rpc/loop.h"

namespace mvr::rpc::detail {
namespace {

// Answers queued for one client before the server stops reading its requests. A client
// that sends without reading would otherwise grow the queue without end, and a long
// queue overflows the loop thread's stack when its connection is destroyed.
constexpr std::size_t kOutgoingQueueLimit = 256;
// What a question costs beyond its messages: its entries in the RPC tables, the call's
// context, the queued job and its decoded arguments.
constexpr std::size_t kQuestionOverhead = 4096;
// A call of at most 8 MiB (orders and commands are far smaller), refused by the stream's
// frame guard before it is read.
constexpr std::size_t kCallLimitBytes = std::size_t{8} << 20;
// Cap'n Proto sends nothing larger than it would read: the reader's limit is what an
// answer may be, the largest a whole day's data log gives (500 MiB of records, each
// text twice as long on the wire).
constexpr std::uint64_t kAnswerLimitWords = (std::uint64_t{1} << 30) / sizeof(capnp::word);
// Cap'n Proto itself reads at most this many segments.
constexpr std::uint32_t kMaxSegments = 512;

capnp::ReaderOptions CallReaderOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kAnswerLimitWords;
    return options;
}

} // namespace

class MeteredNetwork::MeteredMessage final : public capnp::OutgoingRpcMessage {
public:
    MeteredMessage(MeteredNetwork& meter, kj::Own<capnp::OutgoingRpcMessage> inner)
        : meter_(meter), inner_(kj::mv(inner)) {}
    capnp::AnyPointer::Builder getBody() override { return inner_->getBody(); }
    void setFds(kj::Array<int> fds) override { inner_->setFds(kj::mv(fds)); }
    void send() override {
        meter_.Answered(inner_->getBody().getAs<capnp::rpc::Message>().asReader(),
                        inner_->sizeInWords());
        inner_->send();
    }
    size_t sizeInWords() override { return inner_->sizeInWords(); }

private:
    MeteredNetwork& meter_; // send() is never called once the connection has gone
    kj::Own<capnp::OutgoingRpcMessage> inner_;
};

class MeteredNetwork::Metered final : public capnp::TwoPartyVatNetworkBase::Connection {
public:
    Metered(MeteredNetwork& meter, kj::Own<Connection> inner)
        : meter_(meter), inner_(kj::mv(inner)) {}

    kj::Own<capnp::RpcFlowController> newStream() override { return inner_->newStream(); }
    capnp::rpc::twoparty::VatId::Reader getPeerVatId() override { return inner_->getPeerVatId(); }
    kj::Own<capnp::OutgoingRpcMessage> newOutgoingMessage(uint first_segment_words) override {
        return kj::heap<MeteredMessage>(meter_, inner_->newOutgoingMessage(first_segment_words));
    }
    kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> receiveIncomingMessage() override {
        return inner_->receiveIncomingMessage().then(
            [this](kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>&& message) {
                // The body's own size: the message's sizeInWords() locks its arena twice
                // in this Cap'n Proto version and never returns.
                KJ_IF_MAYBE (m, message) {
                    auto body = (*m)->getBody();
                    meter_.Arrived(body.getAs<capnp::rpc::Message>(), body.targetSize().wordCount);
                }
                return kj::mv(message);
            });
    }
    kj::Promise<void> shutdown() override { return inner_->shutdown(); }

private:
    MeteredNetwork& meter_;
    kj::Own<Connection> inner_;
};

kj::Promise<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> MeteredNetwork::accept() {
    return inner_.accept().then([this](kj::Own<Connection>&& connection) -> kj::Own<Connection> {
        return kj::heap<Metered>(*this, kj::mv(connection));
    });
}

void MeteredNetwork::Arrived(const capnp::rpc::Message::Reader& message, std::size_t words) {
    first_in_ = true;
    std::optional<std::uint32_t> question;
    switch (message.which()) {
    case capnp::rpc::Message::CALL:
        question = message.getCall().getQuestionId();
        break;
    case capnp::rpc::Message::BOOTSTRAP:
        question = message.getBootstrap().getQuestionId();
        break;
    case capnp::rpc::Message::FINISH:
        if (auto it = questions_.find(message.getFinish().getQuestionId());
            it != questions_.end()) {
            held_ -= it->second;
            questions_.erase(it);
        }
        return;
    default:
        return;
    }
    const std::size_t bytes = words * sizeof(capnp::word) + kQuestionOverhead;
    questions_[*question] += bytes;
    held_ += bytes;
}

void MeteredNetwork::Answered(const capnp::rpc::Message::Reader& message, std::size_t words) {
    if (message.which() != capnp::rpc::Message::RETURN)
        return;
    // Held until the client finishes the question (already gone if it finished first).
    if (auto it = questions_.find(message.getReturn().getAnswerId()); it != questions_.end()) {
        const std::size_t bytes = words * sizeof(capnp::word);
        it->second += bytes;
        held_ += bytes;
    }
}

bool FrameGuard::Feed(const kj::byte* bytes, std::size_t size) {
    while (size > 0) {
        if (!in_body_) {
            if (!HeaderByte(*bytes)) {
                return false;
            }
            ++bytes;
            --size;
            continue;
        }
        const std::size_t take = std::min(size, body_left_);
        body_left_ -= take;
        bytes += take;
        size -= take;
        if (body_left_ == 0) {
            *this = FrameGuard(limit_);
        }
    }
    return true;
}

bool FrameGuard::HeaderByte(kj::byte b) {
    const std::size_t at = header_bytes_++;
    field_ |= std::uint32_t{b} << (8 * (at % 4));
    if (at % 4 == 3) {
        const std::size_t index = at / 4; // 0: segments - 1; 1 to segments: sizes; then padding
        if (index == 0) {
            if (field_ >= kMaxSegments) {
                return false;
            }
            segments_ = field_ + 1;
            header_size_ = (4 + 4 * std::size_t{segments_} + 7) / 8 * 8;
        } else if (index <= segments_) {
            body_bytes_ += std::size_t{field_} * sizeof(capnp::word);
            if (body_bytes_ > limit_) {
                return false;
            }
        }
        field_ = 0;
    }
    if (header_bytes_ == header_size_) {
        in_body_ = true;
        body_left_ = body_bytes_;
        if (body_left_ == 0) {
            *this = FrameGuard(limit_);
        }
    }
    return true;
}

kj::Duration PacedStream::HeldBackFor() const {
    if (!held_since_)
        return 0 * kj::SECONDS;
    return Loop::Get().Timer().now() - *held_since_;
}

kj::Promise<size_t> PacedStream::tryRead(void* buffer, size_t min_bytes, size_t max_bytes) {
    const bool queue_full = network_ && network_->getCurrentQueueCount() > kOutgoingQueueLimit;
    const bool over_memory = meter_ && meter_->OverLimit();
    if (!over_memory)
        held_since_ = std::nullopt;
    else if (!held_since_)
        held_since_ = Loop::Get().Timer().now();
    if (queue_full || over_memory)
        return Loop::Get()
            .Timer()
            .afterDelay(5 * kj::MILLISECONDS)
            .then([this, buffer, min_bytes, max_bytes] {
                return tryRead(buffer, min_bytes, max_bytes);
            });
    return inner_->tryRead(buffer, min_bytes, max_bytes).then([this, buffer](size_t n) {
        if (!guard_.Feed(static_cast<const kj::byte*>(buffer), n))
            kj::throwFatalException(
                KJ_EXCEPTION(DISCONNECTED, "message larger than a call may be"));
        return n;
    });
}

Connection::Connection(kj::Own<kj::AsyncIoStream> s, capnp::Capability::Client bootstrap,
                       const ConnectionLimits& l)
    : limits(l), stream(kj::heap<PacedStream>(kj::mv(s), kCallLimitBytes)),
      network(*stream, capnp::rpc::twoparty::Side::SERVER, CallReaderOptions()),
      meter(network, limits.memory_bytes), rpc(capnp::makeRpcServer(meter, kj::mv(bootstrap))) {
    stream->Pace(network, meter);
    // Calls not yet answered hold their messages too; the meter counts them as well.
    rpc.setFlowLimit(limits.memory_bytes / sizeof(capnp::word));
}

namespace {

// A client that stops reading its answers is dropped like one that stops answering its
// callbacks: once an answer has waited longer than a call may take; so is one held back
// for memory that long (it sends questions and never finishes them).
kj::Promise<DropReason> WhenStalled(Connection& c) {
    return Loop::Get()
        .Timer()
        .afterDelay(250 * kj::MILLISECONDS)
        .then([&c]() -> kj::Promise<DropReason> {
            if (c.network.getOutgoingMessageWaitTime() > c.limits.stall)
                return DropReason::stalled;
            if (c.stream->HeldBackFor() > c.limits.stall)
                return DropReason::over_memory;
            return WhenStalled(c);
        });
}

} // namespace

kj::Promise<DropReason> Connection::WhenDone() {
    auto ended = network.onDisconnect().then([] { return DropReason::none; },
                                             [](kj::Exception&&) { return DropReason::none; });
    auto silent = Loop::Get()
                      .Timer()
                      .afterDelay(limits.first_message)
                      .then([this]() -> kj::Promise<DropReason> {
                          if (!meter.FirstMessageIn())
                              return DropReason::silent;
                          return kj::Promise<DropReason>(kj::NEVER_DONE);
                      });
    return ended.exclusiveJoin(kj::mv(silent)).exclusiveJoin(WhenStalled(*this));
}

} // namespace mvr::rpc::detail
