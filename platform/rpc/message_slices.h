#pragma once
// A message as its stream carries it (its segment table, then its segments), handed out in
// slices: a write hands the socket at most one slice, so what a client was handed is known
// to within a slice however large the message (a day's log is hundreds of megabytes).
#include <capnp/message.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvr::rpc::detail {

class MessageSlices {
public:
    // Starts on `message`, which must outlive the slices.
    void Start(capnp::MessageBuilder& message);
    // The next slice's pieces, of `most` bytes at most, and their size in `bytes`; empty
    // once the whole message is out. Valid until the next call.
    kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> Next(std::size_t most, std::size_t& bytes);

private:
    std::vector<std::uint32_t> table_;
    std::vector<kj::ArrayPtr<const kj::byte>> parts_;
    std::size_t part_ = 0;   // the part the next slice begins in
    std::size_t offset_ = 0; // and where in it
    std::vector<kj::ArrayPtr<const kj::byte>> slice_;
};

} // namespace mvr::rpc::detail
