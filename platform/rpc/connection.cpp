#include "platform/rpc/connection.h"

#include "platform/rpc/call.h"
#include "platform/rpc/diagnostics.h"
#include "platform/rpc/loop.h"
#include "platform/rpc/running_clock.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mvr::rpc::detail {
namespace {

// Answers queued for one client before the server stops reading its requests. A client
// that sends without reading would otherwise grow the queue without end.
constexpr std::size_t kOutgoingQueueLimit = 256;
// What a question costs beyond its message: its entries in the RPC tables, the call's
// context and the queued job.
constexpr std::size_t kQuestionOverhead = 4096;
// What a connection of a caller far beyond its memory bound may still hold and be read:
// room for a few calls, each refused with its reason.
constexpr std::size_t kStoppedRoom = 64 * 1024;
// A message that is no call and is read while its connection or caller is beyond a
// memory bound: finishes, releases and the answers to callbacks are far smaller.
constexpr std::size_t kNoCallRoom = 16 * 1024;
// The messages that are read beyond a bound: they let go of what the server holds, answer
// its callbacks or end the connection. Any other (a bootstrap, whose answer the server
// keeps until its Finish, say) waits until the connection is within its bounds again.
constexpr std::array kReadBeyondBounds{
    capnp::rpc::Message::FINISH,
    capnp::rpc::Message::RELEASE,
    capnp::rpc::Message::RETURN,
    capnp::rpc::Message::ABORT,
};
// What a capability a call brings costs beyond its descriptor: the server's import of it
// and its entries in the tables (about 300 bytes), and the Release the server sends once
// done with it (which counts again while it waits to be sent).
constexpr std::size_t kCapabilityBytes = 1024;
// The capabilities a call (or a callback's answer) may bring: our interfaces pass one or
// two. Each makes the server create an import and, later, a message.
constexpr std::size_t kMaxCapabilities = 64;
// What a message queued to be sent costs beyond its words: its builder, its place in the
// queue.
constexpr std::size_t kMessageOverhead = 512;
// What a question answered unread costs until its Finish.
constexpr std::size_t kRefusedBytes = 64;
// Calls refused unread that a client has not let go of; beyond, its connection is held
// back (and dropped when it stays so).
constexpr std::size_t kMaxRefusedUnfinished = 4096;
// A call's message is held twice while it waits or runs: as it came, and decoded into
// the call's arguments.
constexpr std::size_t kCallCopies = 2;
// A call of at most 8 MiB (orders and commands are far smaller); a larger one is refused
// unread by the stream.
constexpr std::size_t kCallLimitBytes = std::size_t{8} << 20;
// Cap'n Proto sends nothing larger than it would read: the reader's limit is what an
// answer may be, the largest a whole day's data log gives (500 MiB of records, each
// text twice as long on the wire).
constexpr std::uint64_t kAnswerLimitWords = (std::uint64_t{1} << 30) / sizeof(capnp::word);

capnp::ReaderOptions CallReaderOptions() {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kAnswerLimitWords;
    return options;
}

} // namespace

class MeteredNetwork::Metered final : public capnp::TwoPartyVatNetworkBase::Connection {
public:
    Metered(MeteredNetwork& meter, kj::Own<Connection> inner)
        : meter_(meter), inner_(kj::mv(inner)) {}

    kj::Own<capnp::RpcFlowController> newStream() override { return inner_->newStream(); }
    capnp::rpc::twoparty::VatId::Reader getPeerVatId() override { return inner_->getPeerVatId(); }
    kj::Own<capnp::OutgoingRpcMessage> newOutgoingMessage(uint first_segment_words) override {
        return meter_.NewMessage(first_segment_words);
    }
    // A write that fails ends the reading too, as the connection is gone; the server's
    // stop ends it with the stop's reason, which Cap'n Proto sends the client as its abort.
    kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> receiveIncomingMessage() override {
        using Incoming = kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>;
        return Received()
            .exclusiveJoin(
                meter_.outgoing_->WhenFailed().then([]() -> Incoming { return nullptr; }))
            .exclusiveJoin(meter_.stopping_.addBranch().then(
                [](kj::Exception&& reason) -> kj::Promise<Incoming> { return kj::mv(reason); }));
    }
    // What is queued goes first; then the stream is closed for writing.
    kj::Promise<void> shutdown() override {
        return meter_.outgoing_->Drained().then([this] { return inner_->shutdown(); });
    }

private:
    kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> Received() {
        return inner_->receiveIncomingMessage().then(
            [this](kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>&& message)
                -> kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> {
                // The body's own size: the message's sizeInWords() locks its arena twice
                // in this Cap'n Proto version and never returns.
                KJ_IF_MAYBE (m, message) {
                    auto body = (*m)->getBody();
                    auto rpc = body.getAs<capnp::rpc::Message>();
                    meter_.Arrived(rpc, body.targetSize().wordCount);
                    if (!meter_.Deliver(rpc))
                        return Received();
                }
                return kj::mv(message);
            });
    }

    MeteredNetwork& meter_;
    kj::Own<Connection> inner_;
};

MeteredNetwork::MeteredNetwork(capnp::TwoPartyVatNetwork& inner, kj::AsyncOutputStream& stream,
                               std::optional<int> socket, std::shared_ptr<ConnectionUse> use,
                               kj::Duration stall, std::shared_ptr<SentRef> sent,
                               kj::Promise<kj::Exception> stopping)
    : inner_(inner), use_(std::move(use)), sent_(std::move(sent)), stopping_(stopping.fork()) {
    outgoing_.emplace(stream, socket, stall);
    if (sent_)
        sent_->messages = &*outgoing_;
}

MeteredNetwork::~MeteredNetwork() {
    if (sent_)
        sent_->messages = nullptr;
    outgoing_.reset();
    Release(use_->held);
}

kj::Own<capnp::OutgoingRpcMessage> MeteredNetwork::NewMessage(uint first_segment_words) {
    // An answer being written keeps its room until its message is charged.
    return kj::heap<QueuedMessage>(
        *outgoing_, first_segment_words,
        [this](capnp::AnyPointer::Reader body, std::size_t words) {
            return Sending(body.getAs<capnp::rpc::Message>(), words);
        },
        use_, std::exchange(use_->answer_room, nullptr));
}

kj::Promise<kj::Own<capnp::TwoPartyVatNetworkBase::Connection>> MeteredNetwork::accept() {
    return inner_.accept().then([this](kj::Own<Connection>&& connection) -> kj::Own<Connection> {
        auto metered = kj::heap<Metered>(*this, kj::mv(connection));
        connection_ = metered.get();
        return metered;
    });
}

void MeteredNetwork::Hold(std::size_t bytes) {
    use_->Hold(bytes);
}

void MeteredNetwork::Release(std::size_t bytes) {
    use_->Release(bytes);
}

MeteredNetwork::Pace MeteredNetwork::Next(std::size_t bytes, bool& for_memory) {
    for_memory = false;
    if (outgoing_->Count() > kOutgoingQueueLimit)
        return Pace::hold;
    // A caller far beyond its bound gets its calls refused unread, but on a connection
    // that holds next to nothing (they are refused when they run, with the same reason).
    const bool caller_stopped =
        account_ && account_->Paused(bytes) && use_->held + bytes > kStoppedRoom;
    if (use_->held <= use_->limit && !caller_stopped)
        return Pace::read;
    // One that never lets go of its refusals is read no further.
    if (refused_.size() < kMaxRefusedUnfinished)
        return Pace::refuse_calls;
    for_memory = true;
    return Pace::hold;
}

MeteredNetwork::Pace MeteredNetwork::NoCall(std::size_t bytes,
                                            std::optional<capnp::rpc::Message::Which> which,
                                            bool& for_memory) {
    const Pace pace = Next(bytes, for_memory);
    if (pace != Pace::refuse_calls)
        return pace;
    // Beyond a bound: what lets go of memory or answers a callback is small and read.
    if (which && std::ranges::find(kReadBeyondBounds, *which) != kReadBeyondBounds.end() &&
        bytes <= kNoCallRoom)
        return Pace::read;
    for_memory = true;
    return Pace::hold;
}

void MeteredNetwork::Announced(std::size_t bytes) {
    announced_ = bytes;
    Hold(bytes);
}

void MeteredNetwork::Arrived(const capnp::rpc::Message::Reader& message, std::size_t words) {
    first_in_ = true;
    Release(std::exchange(announced_, 0));
    std::optional<std::uint32_t> question;
    std::size_t capabilities = 0;
    switch (message.which()) {
    case capnp::rpc::Message::CALL:
        question = message.getCall().getQuestionId();
        capabilities = message.getCall().getParams().getCapTable().size();
        break;
    case capnp::rpc::Message::BOOTSTRAP:
        question = message.getBootstrap().getQuestionId();
        break;
    case capnp::rpc::Message::FINISH:
        if (auto it = questions_.find(message.getFinish().getQuestionId());
            it != questions_.end()) {
            Release(it->second);
            questions_.erase(it);
        }
        return;
    default:
        return;
    }
    const std::size_t bytes = kCallCopies * words * sizeof(capnp::word) + kQuestionOverhead +
                              capabilities * kCapabilityBytes;
    questions_[*question] += bytes;
    Hold(bytes);
}

bool MeteredNetwork::Deliver(const capnp::rpc::Message::Reader& message) {
    switch (message.which()) {
    case capnp::rpc::Message::FINISH:
        if (refused_.erase(message.getFinish().getQuestionId()) == 0)
            return true;
        Release(kRefusedBytes);
        return false;
    case capnp::rpc::Message::CALL:
        return DeliverCall(message.getCall());
    case capnp::rpc::Message::RETURN: {
        // Our callbacks answer with no capability; each would be one more import, and a
        // Release to send.
        auto answer = message.getReturn();
        if (answer.isResults()) {
            const std::size_t capabilities = answer.getResults().getCapTable().size();
            if (capabilities > kMaxCapabilities)
                kj::throwFatalException(
                    KJ_EXCEPTION(FAILED, kj::str("an answer that brings ", capabilities,
                                                 " capabilities, more than a call may bring")));
        }
        return true;
    }
    default:
        return true;
    }
}

bool MeteredNetwork::DeliverCall(const capnp::rpc::Call::Reader& call) {
    const std::uint32_t question = call.getQuestionId();
    // Results the server would keep for the caller to collect are counted nowhere; no
    // client of ours asks for that.
    if (!call.getSendResultsTo().isCaller()) {
        const std::string who = use_->Who();
        LogRpcEvent(RpcEvent::call_refused,
                    "refused a call of " + who + ": it asked the server to keep its results", who,
                    "results kept");
        RefuseCall(question, RPC_E_CALL_REJECTED,
                   "call refused: the server sends a call's results to its caller, and keeps none");
        return false;
    }
    // Each capability becomes an import, and a Release to send when the call is done:
    // refused before Cap'n Proto makes either.
    const std::size_t capabilities = call.getParams().getCapTable().size();
    if (capabilities > kMaxCapabilities) {
        const std::string who = use_->Who();
        const std::string count = std::to_string(capabilities);
        LogRpcEvent(RpcEvent::call_refused,
                    "refused a call of " + who + ": it brings " + count +
                        " capabilities, more than a call may bring",
                    who, "too many capabilities");
        RefuseCall(question, RPC_E_CALL_REJECTED,
                   "call refused: it brings " + count + " capabilities, more than the " +
                       std::to_string(kMaxCapabilities) + " a call may bring");
        return false;
    }
    // With what it brings counted, a caller beyond its bound has the call refused here,
    // before anything of it is imported.
    if (const auto refusal = account_ ? account_->Refusal() : std::nullopt) {
        const std::string who = use_->Who();
        LogRpcEvent(RpcEvent::memory_refused, "call of " + who + " " + *refusal, who);
        RefuseCall(question, E_OUTOFMEMORY, "call " + *refusal);
        return false;
    }
    return true;
}

void MeteredNetwork::RefuseCall(std::uint32_t question, HRESULT hr, const std::string& text) {
    if (auto it = questions_.find(question); it != questions_.end()) {
        Release(it->second);
        questions_.erase(it);
    }
    Answer(question, hr, text);
}

std::size_t MeteredNetwork::Sending(const capnp::rpc::Message::Reader& message, std::size_t words) {
    // Cap'n Proto sends nothing its reader would refuse.
    if (words >= kAnswerLimitWords)
        kj::throwFatalException(KJ_EXCEPTION(
            FAILED, kj::str("a message of ", words, " words, more than a client may read")));
    if (message.isAbort()) {
        // The connection ends; a client that went away is told so too, and is no news.
        auto exception = message.getAbort();
        if (broken_.empty() && exception.getType() != capnp::rpc::Exception::Type::DISCONNECTED)
            broken_ = exception.getReason().cStr();
    }
    return words * sizeof(capnp::word) + kMessageOverhead;
}

void MeteredNetwork::Refused(std::uint32_t question, std::size_t bytes, bool too_large) {
    first_in_ = true;
    const std::string who = use_->Who();
    std::string text;
    HRESULT hr = E_OUTOFMEMORY;
    if (too_large) {
        hr = RPC_E_CALL_REJECTED;
        text = "refused unread: the call's " + std::to_string(bytes) + " bytes are more than the " +
               SizeText(kCallLimitBytes) + " a call may carry";
        LogRpcEvent(RpcEvent::call_refused,
                    "refused a call of " + who + " unread: its " + std::to_string(bytes) +
                        " bytes are more than a call may carry",
                    who, "too large");
    } else {
        const auto caller = account_ ? account_->Refusal() : std::nullopt;
        text = caller ? *caller : use_->OverBoundText();
        LogRpcEvent(RpcEvent::memory_refused, "call of " + who + " " + text, who);
        text = "call " + text;
    }
    Answer(question, hr, text);
}

void MeteredNetwork::Answer(std::uint32_t question, HRESULT hr, const std::string& text) {
    if (!connection_ || !refused_.insert(question).second)
        kj::throwFatalException(KJ_EXCEPTION(FAILED, "a question asked twice"));
    Hold(kRefusedBytes);
    // Every method answers with its Status first: that alone is the answer. Cap'n Proto
    // never knew the question, so the answer is no question's: counted while queued.
    auto message = NewMessage(static_cast<uint>(64 + text.size() / 4));
    auto answer = message->getBody().initAs<capnp::rpc::Message>().initReturn();
    answer.setAnswerId(question);
    answer.setReleaseParamCaps(true);
    auto results = answer.initResults().getContent().initAsAnyStruct(0, 1);
    WriteStatus(results.getPointerSection()[0].initAs<wire::Status>(), hr, LayerError(text));
    message->send();
}

Connection::Connection(kj::Own<kj::AsyncIoStream> s, std::optional<int> socket,
                       capnp::Capability::Client bootstrap, const ConnectionLimits& l,
                       std::shared_ptr<ConnectionUse> use, std::shared_ptr<SentRef> sent,
                       kj::Promise<kj::Exception> stopping)
    : limits(l), buffer(use->account, kReadBufferBytes),
      stream(kj::heap<PacedStream>(kj::mv(s), kCallLimitBytes)),
      network(*stream, capnp::rpc::twoparty::Side::SERVER, CallReaderOptions()),
      meter(network, *stream, socket, std::move(use), l.stall, std::move(sent), kj::mv(stopping)),
      rpc(capnp::makeRpcServer(meter, kj::mv(bootstrap))) {
    stream->Pace(meter);
    // Calls not yet answered hold their messages too; the meter counts them as well.
    rpc.setFlowLimit(limits.memory_bytes / sizeof(capnp::word));
}

namespace {

// A client that stops reading its answers is dropped like one that stops answering its
// callbacks: once it has taken nothing of what it owes for as long as a call may take, or
// for what the pace it showed allows (one that takes bytes, however slowly, is never dropped
// for it); so is one held back for memory that long (it sends questions and never finishes
// them), and one that stops half-way through a message (whose bytes the server holds
// meanwhile). All is timed by the loop's running time: the server's own pauses are not the
// client's.
kj::Promise<DropReason> WhenStalled(Connection& c) {
    return Loop::Get().Timer().afterDelay(kStep).then([&c]() -> kj::Promise<DropReason> {
        const kj::TimePoint now = RunningNow();
        c.meter.Look(now);
        // One that takes nothing while a callback waits for it did not answer the callback
        // in time: the callback says so, and ends the connection.
        if (c.meter.Stalled(now) && !c.meter.GiveUpWaiting())
            return DropReason::stalled;
        if (c.stream->HeldBackFor() > c.limits.stall)
            return DropReason::over_memory;
        if (c.stream->MidMessageFor() > c.limits.stall)
            return DropReason::half_message;
        return WhenStalled(c);
    });
}

} // namespace

kj::Promise<DropReason> Connection::WhenDone() {
    auto reason = [this] { return meter.Broken().empty() ? DropReason::none : DropReason::broken; };
    auto ended = network.onDisconnect().then([reason] { return reason(); },
                                             [reason](kj::Exception&&) { return reason(); });
    auto silent = AfterRunning(limits.first_message).then([this]() -> kj::Promise<DropReason> {
        if (!meter.FirstMessageIn())
            return DropReason::silent;
        return kj::Promise<DropReason>(kj::NEVER_DONE);
    });
    return ended.exclusiveJoin(kj::mv(silent)).exclusiveJoin(WhenStalled(*this));
}

} // namespace mvr::rpc::detail
