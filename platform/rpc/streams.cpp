/*
 * Wraps a connection's incoming byte stream so that each Cap'n Proto message is judged from its
 * framing header before its body is read. ReadBuffer holds one fixed buffer that both
 * BufferedStream and PacedStream draw from, and it can read past that buffer straight into a large
 * caller buffer. PacedStream moves through modes for each message. It parses the segment table,
 * then asks an optional pacer whether to read the message, hold it back or refuse calls. Held
 * messages retry on a doubling timer, while refused calls and calls over call_limit_ are skipped
 * unread after their first words are decoded to learn the question. Passed messages are handed on
 * header first, then body, and each message ends in StartMessage, which resets the per-message
 * state.
 */
#include "platform/rpc/streams.h"

#include "platform/rpc/loop.h"
#include "platform/rpc/running_clock.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstring>

namespace mvr::rpc::detail {
namespace {

// Each fill tops up this one fixed buffer; reads with at least this much room left bypass it
// through ReadPast.
constexpr std::size_t kBufferBytes = kReadBufferBytes;
// Cap'n Proto itself reads at most this many segments.
constexpr std::uint32_t kMaxSegments = 512;
// A call beyond the bound is skipped up to this size; one larger ends the connection.
constexpr std::size_t kSkipLimit = std::size_t{256} << 20;
// Of a skipped message, the words read to find its question: its root, the message and
// the call come first.
constexpr std::size_t kStartWords = 64;
// How often a held-back connection looks again: soon at first, less often the longer it
// stays held (many held connections must not keep the loop busy).
constexpr auto kHoldBackPoll = 5 * kj::MILLISECONDS;
// Doubling from kHoldBackPoll reaches this cap after five holds: 5, 10, 20, 40, 80, then 100 ms
// from then on.
constexpr auto kHoldBackPollMost = 100 * kj::MILLISECONDS;

// Formats a byte count for the fatal error texts below.
std::string Bytes(std::size_t n) {
    return std::to_string(n) + " bytes";
}

// What a message's first words tell: its kind, and its question when it is a call; none
// when they do not tell.
struct Start {
    capnp::rpc::Message::Which which;
    std::optional<std::uint32_t> question;
};
// Reads the given words as a one-segment message, so a prefix of the first segment can be decoded
// without the rest of the body.
std::optional<Start> StartOf(kj::ArrayPtr<const capnp::word> start) {
    std::optional<Start> found;
    KJ_IF_MAYBE (e, kj::runCatchingExceptions([&] {
                     kj::ArrayPtr<const capnp::word> segments[] = {start};
                     capnp::SegmentArrayMessageReader reader(segments);
                     auto message = reader.getRoot<capnp::rpc::Message>();
                     found = Start{message.which(), std::nullopt};
                     if (message.which() == capnp::rpc::Message::CALL)
                         found->question = message.getCall().getQuestionId();
                 })) {
        (void)e;
        // A pointer reaching past the supplied words, or any other decode error, lands here; a
        // kind already stored in found is dropped as well, so a half-read start tells nothing.
        return std::nullopt;
    }
    return found;
}

// The question of a call from its first words; none for anything else.
std::optional<std::uint32_t> QuestionOf(kj::ArrayPtr<const capnp::word> start) {
    const auto found = StartOf(start);
    return found ? found->question : std::nullopt;
}

} // namespace

// The buffer is allocated once per stream and never grows.
ReadBuffer::ReadBuffer(kj::AsyncIoStream& inner)
    : inner_(inner), data_(std::make_unique<kj::byte[]>(kBufferBytes)) {}

// Makes room and reads at least one byte into the free tail, resolving to the count read, which is
// 0 at the end of the stream.
kj::Promise<std::size_t> ReadBuffer::Fill() {
    if (begin_ == end_)
        begin_ = end_ = 0;
    // Held bytes are moved down only when the tail is used up, so the move happens once per full
    // buffer rather than on every fill.
    if (end_ == kBufferBytes) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return inner_.tryRead(data_.get() + end_, 1, kBufferBytes - end_).then([this](size_t n) {
        end_ += n;
        return n;
    });
}

// Bypasses the buffer; callers use it only once every held byte has been taken, which keeps the
// bytes in stream order.
kj::Promise<std::size_t> ReadBuffer::ReadPast(kj::byte* out, std::size_t max) {
    return inner_.tryRead(out, 1, max);
}

kj::Promise<size_t> BufferedStream::tryRead(void* buffer, size_t min_bytes, size_t max_bytes) {
    return Serve(static_cast<kj::byte*>(buffer), min_bytes, max_bytes, 0);
}

// Drains held bytes first. It then reads straight into out when at least a buffer's worth of room
// is left, or otherwise refills the buffer, and recurses until min_bytes is met, out is full or
// the stream ends. For example, with min 10, max 100 and 4 bytes held, it copies 4, fills the
// buffer and copies on from it.
kj::Promise<size_t> BufferedStream::Serve(kj::byte* out, size_t min_bytes, size_t max_bytes,
                                          size_t done) {
    const auto held = buffer_.Held();
    const std::size_t n = std::min(held.size(), max_bytes - done);
    std::memcpy(out + done, held.begin(), n);
    buffer_.Take(n);
    done += n;
    if (done >= min_bytes || done == max_bytes)
        return done;
    auto more = max_bytes - done >= kBufferBytes ? buffer_.ReadPast(out + done, max_bytes - done)
                                                 : buffer_.Fill();
    const bool direct = max_bytes - done >= kBufferBytes;
    return more.then([this, out, min_bytes, max_bytes, done, direct](size_t got) {
        // Zero bytes means the end of the stream, so what was delivered is returned, possibly
        // fewer than min_bytes.
        if (got == 0)
            return kj::Promise<size_t>(done);
        // A direct read already put its bytes into out, so done moves; a fill only loaded the
        // buffer, which the next pass copies from.
        if (direct)
            return Serve(out, min_bytes, max_bytes, done + got);
        return Serve(out, min_bytes, max_bytes, done);
    });
}

PacedStream::PacedStream(kj::Own<kj::AsyncIoStream> inner, std::size_t call_limit)
    : ForwardingStream(kj::mv(inner)), buffer_(*inner_), call_limit_(call_limit),
      hold_poll_(kHoldBackPoll) {
    // A single-segment message has an 8-byte header; longer segment tables grow the vector.
    header_.reserve(8);
}

// Measures from the first hold for memory; holds that are not for memory leave it at zero, and
// only GoOn clears it.
kj::Duration PacedStream::HeldBackFor() const {
    if (!held_since_)
        return 0 * kj::SECONDS;
    return RunningNow() - *held_since_;
}

kj::Duration PacedStream::MidMessageFor() const {
    if (!message_since_)
        return 0 * kj::SECONDS;
    return RunningNow() - *message_since_;
}

// Keeps the earliest start of a memory hold across repeated polls, so HeldBackFor grows over the
// whole wait.
void PacedStream::HoldBack(bool for_memory) {
    if (for_memory && !held_since_)
        held_since_ = RunningNow();
    message_since_ = std::nullopt; // the wait is ours, not the client's
}

// Runs once the pacer lets a message proceed: it ends any hold, resets the poll interval and
// restarts the mid-message clock.
void PacedStream::GoOn() {
    held_since_ = std::nullopt;
    hold_poll_ = kHoldBackPoll;
    message_since_ = RunningNow();
}

kj::Promise<size_t> PacedStream::tryRead(void* buffer, size_t min_bytes, size_t max_bytes) {
    return Serve(static_cast<kj::byte*>(buffer), min_bytes, max_bytes, 0);
}

kj::Promise<size_t> PacedStream::Serve(kj::byte* out, size_t min_bytes, size_t max_bytes,
                                       size_t done) {
    const Step step = Advance(out, max_bytes, done);
    // A result needs at least one byte, unless the reader asked for none (full at done 0 means
    // max_bytes is 0); a read with min_bytes 0 therefore still waits for a byte.
    if (done >= min_bytes && (done > 0 || step == Step::full))
        return done;
    // A held message retries after the poll delay; if the client disconnects first, the rejection
    // from HeldBack fails this read.
    if (step == Step::held_back)
        return HeldBack().then([this, out, min_bytes, max_bytes, done] {
            return Serve(out, min_bytes, max_bytes, done);
        });
    // A large body goes straight to its reader.
    if (mode_ == Mode::pass_body && left_ >= kBufferBytes && buffer_.Held().size() == 0)
        return buffer_.ReadPast(out + done, std::min(left_, max_bytes - done))
            .then([this, out, min_bytes, max_bytes, done](size_t got) -> kj::Promise<size_t> {
                if (got == 0)
                    return done;
                Came();
                left_ -= got;
                if (left_ == 0)
                    StartMessage();
                return Serve(out, min_bytes, max_bytes, done + got);
            });
    return buffer_.Fill().then(
        [this, out, min_bytes, max_bytes, done](size_t got) -> kj::Promise<size_t> {
            if (got == 0)
                return done; // the end of the stream: Cap'n Proto tells a cut message
            Came();
            return Serve(out, min_bytes, max_bytes, done);
        });
}

// The disconnect watch is made once per stream and forked, so each poll adds a branch instead of a
// new watch.
kj::Promise<void> PacedStream::HeldBack() {
    if (gone_ == nullptr)
        gone_ = inner_->whenWriteDisconnected()
                    .then([]() -> kj::Promise<void> {
                        return KJ_EXCEPTION(DISCONNECTED, "the client went away while held back");
                    })
                    .fork();
    auto& gone = KJ_ASSERT_NONNULL(gone_);
    const auto poll = hold_poll_;
    hold_poll_ = kj::min(hold_poll_ * 2, kHoldBackPollMost);
    // Resolves after the delay, or rejects with DISCONNECTED if the connection's write side
    // disconnects first.
    return Loop::Get().Timer().afterDelay(poll).exclusiveJoin(gone.addBranch());
}

// Runs the per-message state machine over held bytes and out. It returns full once out is full,
// need_input when held bytes run out, or held_back when the pacer holds the message. Skipped bytes
// never reach out.
PacedStream::Step PacedStream::Advance(kj::byte* out, size_t max_bytes, size_t& done) {
    for (;;) {
        if (done == max_bytes)
            return Step::full;
        const auto held = buffer_.Held();
        switch (mode_) {
        case Mode::header:
            if (held.size() == 0)
                return Step::need_input;
            // Header bytes are taken one at a time, so parsing stops exactly at the header's end
            // and leaves body bytes held.
            for (std::size_t i = 0; i < held.size() && mode_ == Mode::header; ++i) {
                HeaderByte(held[i]);
                buffer_.Take(1);
            }
            break;
        case Mode::judged: {
            // A call too large to read takes no memory: it is skipped at once.
            if (body_ > call_limit_) {
                Skip();
                break;
            }
            bool for_memory = false;
            // The pacer judges the whole message size, header included; with no pacer every
            // message is read.
            const auto pace =
                pacer_ ? pacer_->Next(header_.size() + body_, for_memory) : Pacer::Pace::read;
            if (pace == Pacer::Pace::hold) {
                HoldBack(for_memory);
                return Step::held_back;
            }
            GoOn();
            if (pace == Pacer::Pace::refuse_calls)
                mode_ = Mode::peek;
            else
                Pass();
            break;
        }
        case Mode::peek:
            if (const Step step = Peek(held); step != Step::full)
                return step;
            break;
        // The parsed header bytes were already taken from the buffer, so they are handed on from
        // header_ before any body byte.
        case Mode::pass_header: {
            const std::size_t n = std::min(header_.size() - delivered_, max_bytes - done);
            std::memcpy(out + done, header_.data() + delivered_, n);
            delivered_ += n;
            done += n;
            if (delivered_ == header_.size()) {
                if (left_ == 0)
                    StartMessage();
                else
                    mode_ = Mode::pass_body;
            }
            break;
        }
        case Mode::pass_body: {
            if (held.size() == 0)
                return Step::need_input;
            const std::size_t n = std::min({held.size(), left_, max_bytes - done});
            std::memcpy(out + done, held.begin(), n);
            buffer_.Take(n);
            done += n;
            left_ -= n;
            if (left_ == 0)
                StartMessage();
            break;
        }
        // Skipped bytes are taken but never delivered; their first words go to Capture to find the
        // question.
        case Mode::skip: {
            if (held.size() == 0)
                return Step::need_input;
            const std::size_t n = std::min(held.size(), left_);
            Capture(held.slice(0, n));
            buffer_.Take(n);
            left_ -= n;
            if (left_ == 0)
                StartMessage();
            break;
        }
        }
    }
}

// Runs after each read that brought bytes.
void PacedStream::Came() {
    // A client sending the rest of a message, however slowly, is not stopped half-way.
    if (message_since_)
        message_since_ = RunningNow();
}

// Clears all per-message state so the next byte is the first of a header; header_size_ starts at
// 8, enough to read the segment count.
void PacedStream::StartMessage() {
    message_since_ = std::nullopt;
    mode_ = Mode::header;
    header_.clear();
    header_size_ = 8;
    field_ = 0;
    segments_ = 0;
    first_segment_ = 0;
    body_ = 0;
    delivered_ = 0;
    left_ = 0;
    start_.clear();
    captured_ = 0;
}

void PacedStream::HeaderByte(kj::byte b) {
    const std::size_t at = header_.size();
    if (at == 0)
        message_since_ = RunningNow();
    header_.push_back(b);
    // Fields are little-endian: byte at % 4 lands in bits 8*(at % 4), so the bytes 02 00 00 00
    // make 2.
    field_ |= std::uint32_t{b} << (8 * (at % 4));
    if (at % 4 == 3) {
        const std::size_t index = at / 4; // 0: segments - 1; 1 to segments: sizes; then padding
        if (index == 0) {
            if (field_ >= kMaxSegments)
                kj::throwFatalException(
                    KJ_EXCEPTION(FAILED, kj::str("a message of ", std::uint64_t{field_} + 1,
                                                 " segments, more than a message may have")));
            // The first field is the segment count minus one: 0 gives 1 segment and a header of (4
            // + 4 + 7) / 8 * 8 = 8 bytes, while 2 segments give 19 / 8 * 8 = 16 bytes, the last 4
            // of them padding.
            segments_ = field_ + 1;
            header_size_ = (4 + 4 * std::size_t{segments_} + 7) / 8 * 8;
        } else if (index <= segments_) {
            // Sizes count 8-byte words; the first is kept because the root, and so the question,
            // lies in that segment.
            const std::size_t bytes = std::size_t{field_} * sizeof(capnp::word);
            if (index == 1)
                first_segment_ = bytes;
            body_ += bytes;
            // The running total is checked after each size, so an oversized message fails before
            // the rest of its header arrives, whether or not it is a call.
            if (body_ > kSkipLimit)
                kj::throwFatalException(
                    KJ_EXCEPTION(FAILED, kj::str("a message of at least ", Bytes(body_).c_str(),
                                                 ", far larger than a call may be")));
        }
        field_ = 0;
    }
    // Once the full padded table is in, the message is judged before any body byte is read.
    if (header_.size() == header_size_)
        mode_ = Mode::judged;
}

// Tells the pacer the size about to be read, then hands on the header and body.
void PacedStream::Pass() {
    if (pacer_)
        pacer_->Announced(header_.size() + body_);
    left_ = body_;
    mode_ = Mode::pass_header;
}

// Runs for calls over call_limit_ without asking the pacer; start_ is sized to the words Capture
// must collect, so a first segment of 10 words keeps 10 and one of 1000 keeps kStartWords.
void PacedStream::Skip() {
    left_ = body_;
    mode_ = Mode::skip;
    start_.assign(std::min(first_segment_ / sizeof(capnp::word), kStartWords), capnp::word());
    if (start_.empty())
        kj::throwFatalException(KJ_EXCEPTION(
            FAILED, kj::str("a message of ", Bytes(body_).c_str(), " with an empty root segment")));
}

// Looks at the start of the message to tell a call (refused unread) from the rest (read).
PacedStream::Step PacedStream::Peek(kj::ArrayPtr<const kj::byte> held) {
    // The start words stay in the buffer, so Peek waits until all of them are held; skip or pass
    // mode then takes them.
    const std::size_t words = std::min(first_segment_ / sizeof(capnp::word), kStartWords);
    if (held.size() < words * sizeof(capnp::word))
        return Step::need_input;
    start_.assign(words, capnp::word());
    std::memcpy(start_.data(), held.begin(), words * sizeof(capnp::word));
    // A zero-word first segment holds no root, so the message counts as no call.
    const auto found = words > 0 ? StartOf(kj::arrayPtr(start_.data(), words)) : std::nullopt;
    const auto question = found ? found->question : std::nullopt;
    if (!question) {
        start_.clear();
        // No call escapes the bounds for not being one: its bytes are held all the same, and
        // what it would make the server keep is never read beyond them.
        bool for_memory = false;
        const auto which =
            found ? std::optional(found->which) : std::optional<capnp::rpc::Message::Which>();
        if (pacer_ &&
            pacer_->NoCall(header_.size() + body_, which, for_memory) == Pacer::Pace::hold) {
            HoldBack(for_memory);
            return Step::held_back;
        }
        GoOn();
        Pass();
        return Step::full;
    }
    // The start is already captured, so Capture ignores these bytes in skip mode; Refused is
    // reported here once, with false for a refused call rather than an oversized one.
    captured_ = words * sizeof(capnp::word);
    left_ = body_;
    mode_ = Mode::skip;
    if (pacer_)
        pacer_->Refused(*question, body_, false);
    return Step::full;
}

// Collects the first bytes of a skipped oversized call into start_ across any number of reads,
// then reports its question once.
void PacedStream::Capture(kj::ArrayPtr<const kj::byte> bytes) {
    const std::size_t want = start_.size() * sizeof(capnp::word);
    if (captured_ >= want)
        return;
    const std::size_t n = std::min(bytes.size(), want - captured_);
    std::memcpy(reinterpret_cast<kj::byte*>(start_.data()) + captured_, bytes.begin(), n);
    captured_ += n;
    if (captured_ < want)
        return;
    // A message over call_limit_ that does not decode as a call ends the connection; one that does
    // is reported as refused with true.
    const auto question = QuestionOf(kj::arrayPtr(start_.data(), start_.size()));
    if (!question)
        kj::throwFatalException(
            KJ_EXCEPTION(FAILED, kj::str("a message of ", Bytes(body_).c_str(),
                                         ", larger than a call may be, that is no call")));
    if (pacer_)
        pacer_->Refused(*question, body_, true);
}

} // namespace mvr::rpc::detail
