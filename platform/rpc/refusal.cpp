#include "platform/rpc/refusal.h"

#include "platform/rpc/loop.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>

namespace mvr::rpc::detail {
namespace {

constexpr auto kLinger = 2 * kj::SECONDS;

// Reads and drops what the client still sends until it closes: closing with its data
// unread would reset the connection and lose our abort on the way.
kj::Promise<void> Drain(kj::AsyncIoStream& stream, kj::Array<kj::byte> scratch) {
    auto* buffer = scratch.begin();
    return stream.tryRead(buffer, 1, 4096)
        .then([&stream, scratch = kj::mv(scratch)](size_t n) mutable -> kj::Promise<void> {
            if (n == 0)
                return kj::READY_NOW;
            return Drain(stream, kj::mv(scratch));
        });
}

} // namespace

kj::Promise<void> RefuseWithReason(kj::Own<kj::AsyncIoStream> stream, std::string reason) {
    capnp::MallocMessageBuilder message;
    auto abort = message.initRoot<capnp::rpc::Message>().initAbort();
    abort.setReason(reason);
    abort.setType(capnp::rpc::Exception::Type::FAILED);
    auto words = capnp::messageToFlatArray(message);
    auto& s = *stream;
    auto bytes = words.asBytes();
    // A client that went away at once fails the write before it starts.
    return kj::evalNow([&] { return s.write(bytes.begin(), bytes.size()); })
        .attach(kj::mv(words))
        .exclusiveJoin(Loop::Get().Timer().afterDelay(kLinger))
        .catch_([](kj::Exception&&) {})
        .then([stream = kj::mv(stream)]() mutable { return CloseGently(kj::mv(stream)); });
}

kj::Promise<void> CloseGently(kj::Own<kj::AsyncIoStream> stream) {
    auto& s = *stream;
    return kj::evalNow([&s] {
               s.shutdownWrite();
               return Drain(s, kj::heapArray<kj::byte>(4096));
           })
        .exclusiveJoin(Loop::Get().Timer().afterDelay(kLinger))
        .catch_([](kj::Exception&&) {})
        .attach(kj::mv(stream));
}

LingeringStream::~LingeringStream() {
    if (linger_ && inner_)
        linger_(kj::mv(inner_));
}

} // namespace mvr::rpc::detail
