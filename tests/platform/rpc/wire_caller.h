#pragma once
// A caller that speaks the remote layer's protocol by hand over a Unix socket, so that a
// test decides what it sends, whether and how fast it reads what comes back, and when it
// lets go of its questions: a caller reading slowly, one reading nothing.
#include "platform/base/guid.h"
#include "platform/base/hresult.h"

#include <capnp/message.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mvr::rpc::test {

// Whether the system tells what the peer of a Unix socket has read, to the byte (its socket
// diagnostics); without them a caller is seen to read only as whole blocks of the socket's go.
bool PeerReadingIsTold();

class WireCaller {
public:
    explicit WireCaller(const std::string& socket_path);
    ~WireCaller();
    WireCaller(const WireCaller&) = delete;
    WireCaller& operator=(const WireCaller&) = delete;

    // Activates `clsid` for IBrokerKOV and reads the answer: true when the object came.
    bool ActivateBroker(const CLSID& clsid);
    // Asks the object for `count` lost messages of `connection`; nothing is read. The
    // question's id.
    std::uint32_t AskLostMessages(std::int16_t connection, std::int32_t count);
    // Lets go of a question, answered or not, read or not.
    void Finish(std::uint32_t question);

    struct Answer {
        std::uint32_t question = 0;
        HRESULT hr = S_OK;
        std::string text;      // the error information's description
        std::size_t texts = 0; // the texts in the answer's first array
    };
    // The next answer to one of our questions (other messages are passed over), read
    // within `bound`, at `rate` bytes a second when given (else as fast as it comes) for
    // its first `paced` bytes, then as fast as it comes; nullopt when none comes in time or
    // the connection ends first.
    std::optional<Answer> Read(std::chrono::milliseconds bound, std::size_t rate = 0,
                               std::size_t paced = SIZE_MAX);

private:
    bool Send(capnp::MessageBuilder& message);

    int fd_;
    std::uint32_t next_question_ = 0;
    std::uint32_t object_ = 0; // the server's export id of the activated object
};

} // namespace mvr::rpc::test
