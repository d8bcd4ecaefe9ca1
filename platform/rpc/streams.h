#pragma once
// The streams a connection's messages are read from: a buffer that takes what the socket
// holds in one read and serves every message in it, and, on the server, the framing each
// client's stream is held to.
#include "platform/rpc/forwarding_stream.h"

#include <capnp/common.h>
#include <capnp/rpc.capnp.h>
#include <kj/async-io.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mvr::rpc::detail {

// What one read of a connection's socket may take.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

// What the socket gave and nobody has read yet.
class ReadBuffer {
public:
    explicit ReadBuffer(kj::AsyncIoStream& inner);
    kj::ArrayPtr<const kj::byte> Held() const { return {data_.get() + begin_, end_ - begin_}; }
    void Take(std::size_t n) { begin_ += n; }
    // Reads what the stream holds (at least a byte, none at its end): the count read.
    kj::Promise<std::size_t> Fill();
    // Reads into `out` directly (a large read gains nothing from the buffer): the count.
    kj::Promise<std::size_t> ReadPast(kj::byte* out, std::size_t max);

private:
    kj::AsyncIoStream& inner_;
    std::unique_ptr<kj::byte[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A stream whose reads are served from a ReadBuffer: a burst of messages costs one read
// of the socket rather than two for each message.
class BufferedStream final : public ForwardingStream {
public:
    explicit BufferedStream(kj::Own<kj::AsyncIoStream> inner)
        : ForwardingStream(kj::mv(inner)), buffer_(*inner_) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override;

private:
    kj::Promise<size_t> Serve(kj::byte* out, size_t min_bytes, size_t max_bytes, size_t done);

    ReadBuffer buffer_;
};

// What a PacedStream asks of the connection it feeds.
class Pacer {
public:
    enum class Pace {
        read,         // the next message may be read
        refuse_calls, // a call is answered unread with a refusal; anything else is read
        hold,         // nothing is read for now
    };
    // What may be done with the next message (of `bytes`): held when the client's answers
    // pile up (`for_memory` false) or when it holds too much and has too many refused
    // questions unfinished (true); its calls refused while it is over its memory bounds.
    virtual Pace Next(std::size_t bytes, bool& for_memory) = 0;
    // What may be done with a message of kind `which` (none when its first words do not
    // tell) that is no call, while calls are refused: read (the small ones that let go of
    // what the server holds, or answer its callbacks) or held, as above; it costs its
    // memory as any message does.
    virtual Pace NoCall(std::size_t bytes, std::optional<capnp::rpc::Message::Which> which,
                        bool& for_memory) = 0;
    // A message of `bytes` (its frame included) is about to be read.
    virtual void Announced(std::size_t bytes) = 0;
    // A call whose body has `bytes` was skipped unread (`too_large`: for its size, else
    // for memory): it must be answered.
    virtual void Refused(std::uint32_t question, std::size_t bytes, bool too_large) = 0;

protected:
    ~Pacer() = default;
};

// A client's stream on the server, read a message at a time. Its framing (segment count,
// segment sizes, body) is followed ahead of Cap'n Proto, so that
// - a call larger than the bound is never read: it is skipped unread and answered with a
//   refusal, and the connection goes on; so is any call while the pacer refuses calls,
//   while the messages that let go of what the server holds (Finish, Release) are read;
// - a message no client writes (too many segments, far too large, a large one that is no
//   call) ends the connection before anything is allocated for it;
// - no message is read while the pacer holds the connection back;
// - how long a message has been coming is known, so that one that stalls half-way (and
//   holds its memory meanwhile) can be cut.
// Cap'n Proto's own limit on what it reads cannot serve: it also refuses to send anything
// larger than it would read, and answers (a day's messages) are far larger than calls.
class PacedStream final : public ForwardingStream {
public:
    PacedStream(kj::Own<kj::AsyncIoStream> inner, std::size_t call_limit);
    void Pace(Pacer& pacer) { pacer_ = &pacer; }
    // How long reading has been held back for memory (0 when it is not).
    kj::Duration HeldBackFor() const;
    // How long the message being read has waited for the client to send more of it (0
    // between messages and while reading is held back).
    kj::Duration MidMessageFor() const;

    kj::Promise<size_t> tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override;

private:
    enum class Mode { header, judged, peek, pass_header, pass_body, skip };
    enum class Step { full, need_input, held_back };

    kj::Promise<size_t> Serve(kj::byte* out, size_t min_bytes, size_t max_bytes, size_t done);
    // Moves what the buffer holds on as far as it goes.
    Step Advance(kj::byte* out, size_t max_bytes, size_t& done);
    void HeaderByte(kj::byte b);
    void Pass();
    void Skip();
    Step Peek(kj::ArrayPtr<const kj::byte> held);
    // Reading stops for the pacer (`for_memory`: counted as held back), or goes on.
    void HoldBack(bool for_memory);
    void GoOn();
    void Capture(kj::ArrayPtr<const kj::byte> bytes);
    void StartMessage();
    // Bytes came from the client.
    void Came();

    kj::Promise<void> HeldBack();

    ReadBuffer buffer_;
    const std::size_t call_limit_;
    // While held back, the stream is not read: its client's leaving is seen this way.
    kj::Maybe<kj::ForkedPromise<void>> gone_;
    Pacer* pacer_ = nullptr;
    std::optional<kj::TimePoint> held_since_;
    std::optional<kj::TimePoint> message_since_; // more of a message is awaited since
    kj::Duration hold_poll_;                     // till the next look while held back

    Mode mode_ = Mode::header;
    std::vector<kj::byte> header_; // the segment table, padding included
    std::size_t header_size_ = 8;  // once the segment count is known
    std::uint32_t field_ = 0;      // the table's 32-bit field being read
    std::uint32_t segments_ = 0;
    std::size_t first_segment_ = 0;  // bytes
    std::size_t body_ = 0;           // bytes announced so far
    std::size_t delivered_ = 0;      // of the header, to Cap'n Proto
    std::size_t left_ = 0;           // of the body, to pass or to skip
    std::vector<capnp::word> start_; // a skipped message's first words
    std::size_t captured_ = 0;       // bytes of them
};

} // namespace mvr::rpc::detail
