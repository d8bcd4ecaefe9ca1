/*
 * A hand-built Cap'n Proto RPC caller over a Unix socket, with a reader that can throttle how fast
 * it drains the socket. ActivateBroker must come first: it asks the bootstrap question (id 0),
 * then pipelines an Activator call on that answer (id 1), and keeps the returned export id in
 * object_. AskLostMessages then targets that id, and Finish later releases the question. Read
 * parses whatever Return comes next through PacedReader, so the pace of reading is what the server
 * sees.
 */
#include "tests/platform/rpc/wire_caller.h"

#include "gateway/remote/gateway.capnp.h"
#include "interfaces/broker_kov.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/remote.capnp.h"
#include "platform/sync/socket_peer.h"
#include "platform/text/convert.h"
#include "tests/platform/rpc/unix_socket.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <thread>
#include <vector>

namespace mvr::rpc::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace gateway_wire = mvr4::server::remote::wire;

constexpr std::uint16_t kGetLostMessages = 4; // its ordinal in the BrokerKOV interface
constexpr std::uint8_t kAllOuts = 0x0F;
// Answers of a day's messages are far larger than Cap'n Proto reads by default.
constexpr std::uint64_t kReadLimitWords = (std::uint64_t{1} << 30) / sizeof(capnp::word);

// Reads from a socket until an end, no faster than a rate for its first bytes.
class PacedReader {
public:
    // A rate of 0 turns pacing off, and a paced of SIZE_MAX paces the whole stream. The schedule
    // is measured from construction, so each reader starts its own clock.
    PacedReader(int fd, Clock::time_point end, std::size_t rate, std::size_t paced = SIZE_MAX)
        : fd_(fd), end_(end), rate_(rate), paced_(paced), start_(Clock::now()) {}

    // Exactly `n` bytes into `out`; false at the end of the connection or of the time.
    bool Read(void* out, std::size_t n) {
        auto* bytes = static_cast<char*>(out);
        for (std::size_t got = 0; got < n;) {
            const auto now = Clock::now();
            if (now >= end_)
                return false;
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
            // The truncated milliseconds get one added, so a last sub-millisecond wait does not
            // become a zero-timeout busy poll. A timeout goes back round to the end check.
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
                continue;
            // A twentieth of a second's worth at a time, then a pause until it is due.
            const bool pacing = rate_ && taken_ < paced_;
            // Example: at rate 10000 a chunk is 500 bytes. After 1500 bytes the reader sleeps
            // until 150 ms past start. The chunk is capped at paced_ - taken_, so pacing stops
            // exactly at the paced byte.
            const std::size_t chunk =
                pacing ? std::min(std::max<std::size_t>(rate_ / 20, 1), paced_ - taken_) : n - got;
            const ssize_t r = recv(fd_, bytes + got, std::min(chunk, n - got), 0);
            // A return of 0 is an orderly close. EINTR and EAGAIN are retried, and any other error
            // ends the read.
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return false;
            if (r < 0)
                continue;
            got += static_cast<std::size_t>(r);
            taken_ += static_cast<std::size_t>(r);
            if (pacing)
                std::this_thread::sleep_until(start_ +
                                              std::chrono::microseconds(taken_ * 1000000 / rate_));
        }
        return true;
    }

    // One whole message of the stream, its frame included.
    std::optional<kj::Array<capnp::word>> Message() {
        // The stream frame starts with the segment count minus one, then each segment's size in
        // words, padded to an even number of 32-bit values so the frame fills whole words.
        std::uint32_t count = 0;
        if (!Read(&count, sizeof count))
            return std::nullopt;
        const std::size_t segments = std::size_t{count} + 1;
        // The count is checked before the table is allocated, so a large count in the stream
        // cannot make a huge allocation.
        if (segments > 512)
            return std::nullopt;
        // Example: 1 segment gives a table of 1, so the frame is (1+1)/2 = 1 word. 2 segments give
        // a table of 3 (two sizes plus padding), so the frame is 2 words. The padding entry is
        // excluded from body.
        std::vector<std::uint32_t> table(segments + (segments % 2 == 0 ? 1 : 0));
        if (!Read(table.data(), table.size() * sizeof(std::uint32_t)))
            return std::nullopt;
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i)
            body += table[i];
        const std::size_t frame = (1 + table.size()) / 2;
        // The frame is rebuilt in front of the segments so that FlatArrayMessageReader can parse
        // one contiguous array.
        auto words = kj::heapArray<capnp::word>(frame + body);
        auto* head = reinterpret_cast<std::uint32_t*>(words.begin());
        head[0] = count;
        std::copy(table.begin(), table.end(), head + 1);
        if (!Read(words.begin() + frame, body * sizeof(capnp::word)))
            return std::nullopt;
        return words;
    }

private:
    int fd_;
    Clock::time_point end_;
    std::size_t rate_;
    std::size_t paced_;
    Clock::time_point start_;
    std::size_t taken_ = 0;
};

capnp::ReaderOptions LargeAnswers() {
    capnp::ReaderOptions options;
    // 2^30 bytes divided by 8 bytes per word gives a limit of 134,217,728 words.
    options.traversalLimitInWords = kReadLimitWords;
    return options;
}

} // namespace

// Writes one byte into a socket pair that is never read on the other end. It then asks
// sync::UnixPeer on the sending end how much its peer has not read. The result is true only if the
// send worked and the answer is exactly 1.
bool PeerReadingIsTold() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    const char byte = 0;
    const bool sent = send(fds[0], &byte, 1, 0) == 1;
    const auto unread = sync::UnixPeer(fds[0]).Unread();
    close(fds[0]);
    close(fds[1]);
    return sent && unread == 1u;
}

// On a failed connect fd_ is -1, so Send fails and ActivateBroker returns false.
WireCaller::WireCaller(const std::string& socket_path) : fd_(ConnectUnix(socket_path)) {}

WireCaller::~WireCaller() {
    if (fd_ >= 0)
        close(fd_);
}

// The message is flattened into the standard stream framing and sent in a loop, because send may
// take only part of it. MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE. A send of
// zero bytes counts as failure.
bool WireCaller::Send(capnp::MessageBuilder& message) {
    if (fd_ < 0)
        return false;
    const auto words = capnp::messageToFlatArray(message);
    const auto bytes = words.asChars();
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd_, bytes.begin() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool WireCaller::ActivateBroker(const CLSID& clsid) {
    // Both ids are used up even if a send fails, so a later question never reuses them.
    const std::uint32_t bootstrap = next_question_++;
    const std::uint32_t activation = next_question_++;
    {
        capnp::MallocMessageBuilder message;
        message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(bootstrap);
        if (!Send(message))
            return false;
    }
    {
        capnp::MallocMessageBuilder message;
        auto call = message.initRoot<capnp::rpc::Message>().initCall();
        call.setQuestionId(activation);
        // The call targets the bootstrap question's promised answer, so it is sent without waiting
        // for the bootstrap Return.
        call.initTarget().initPromisedAnswer().setQuestionId(bootstrap);
        call.setInterfaceId(capnp::typeId<::mvr::rpc::wire::Activator>());
        call.setMethodId(0);
        auto params = call.initParams()
                          .getContent()
                          .initAs<::mvr::rpc::wire::Activator::CreateInstanceParams>();
        params.setClsid(detail::GuidBytes(clsid));
        params.initIids(1).set(0, detail::GuidBytes(IBrokerKOV::iid));
        if (!Send(message))
            return false;
    }
    // The read is unpaced, with 30 seconds for the answer. Other messages, such as the bootstrap's
    // Return, are skipped by answer id.
    PacedReader reader(fd_, Clock::now() + std::chrono::seconds(30), 0);
    while (auto words = reader.Message()) {
        capnp::FlatArrayMessageReader message(*words, LargeAnswers());
        auto root = message.getRoot<capnp::rpc::Message>();
        if (!root.isReturn() || root.getReturn().getAnswerId() != activation)
            continue;
        auto answer = root.getReturn();
        // An exception or any other kind of Return means no object.
        if (!answer.isResults())
            return false;
        auto results = answer.getResults();
        detail::ErrorRecord error;
        const auto content =
            results.getContent().getAs<::mvr::rpc::wire::Activator::CreateInstanceResults>();
        // The object's capability is the first the answer brings (its nested twin the next).
        if (FAILED(detail::ReadStatus(content.getStatus(), error)) ||
            results.getCapTable().size() == 0 || !results.getCapTable()[0].isSenderHosted())
            return false;
        // AskLostMessages uses this as its importedCap target.
        object_ = results.getCapTable()[0].getSenderHosted();
        return true;
    }
    return false;
}

// The result of Send is ignored, so the question id comes back even when nothing went out. Finish
// does the same.
std::uint32_t WireCaller::AskLostMessages(std::int16_t connection, std::int32_t count) {
    const std::uint32_t question = next_question_++;
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    call.initTarget().setImportedCap(object_);
    call.setInterfaceId(capnp::typeId<gateway_wire::BrokerKOV>());
    call.setMethodId(kGetLostMessages);
    auto params =
        call.initParams().getContent().initAs<gateway_wire::BrokerKOV::GetLostMessagesParams>();
    params.setConnection(connection);
    params.setNumMsgs(count);
    params.setOuts(kAllOuts);
    Send(message);
    return question;
}

void WireCaller::Finish(std::uint32_t question) {
    capnp::MallocMessageBuilder message;
    message.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(question);
    Send(message);
}

std::optional<WireCaller::Answer> WireCaller::Read(std::chrono::milliseconds bound,
                                                   std::size_t rate, std::size_t paced) {
    PacedReader reader(fd_, Clock::now() + bound, rate, paced);
    while (auto words = reader.Message()) {
        capnp::FlatArrayMessageReader message(*words, LargeAnswers());
        auto root = message.getRoot<capnp::rpc::Message>();
        // Ids 0 and 1 are the bootstrap and activation questions, as long as ActivateBroker asked
        // first.
        if (!root.isReturn() || root.getReturn().getAnswerId() < 2)
            continue; // not the answer to a call of ours
        auto answer = root.getReturn();
        Answer out;
        out.question = answer.getAnswerId();
        if (answer.isException()) {
            // A Return with an exception becomes RPC_E_SERVERFAULT, with the exception's reason as
            // the text.
            out.hr = RPC_E_SERVERFAULT;
            out.text = answer.getException().getReason().cStr();
            return out;
        }
        if (!answer.isResults())
            continue;
        // A refusal of the layer's is the status alone, read as an answer without arrays.
        const auto results = answer.getResults()
                                 .getContent()
                                 .getAs<gateway_wire::BrokerKOV::GetLostMessagesResults>();
        detail::ErrorRecord error;
        out.hr = detail::ReadStatus(results.getStatus(), error);
        out.text = text::ToUtf8(error.description.View());
        // texts stays 0 unless the msgs union holds its bstr arm.
        if (results.getMsgs().isBstr())
            out.texts = results.getMsgs().getBstr().size();
        return out;
    }
    return std::nullopt;
}

} // namespace mvr::rpc::test
