#pragma once
// Cuts a received byte stream into messages with the codec's help: the header and one byte
// more first, then exactly the rest of the length the codec reads from them. Every message
// is longer than its header, so that byte is always the message's own; it lets the codec
// see a length field that runs past the header (a BodyLength of six digits) and refuse it
// at once instead of waiting for bytes that never come. One fixed buffer of kBufferSize
// bytes (and a terminating zero) is reused; a length that would not fit is refused, never
// written past.
#include "components/listeners/listener_settings.h"

#include <array>
#include <span>
#include <string_view>

namespace mvr::listeners {

class ReceiveFramer {
public:
    enum class Step { more, message, error };
    struct Result {
        Step step = Step::more;
        HRESULT hr = S_OK;
        std::u16string_view report; // the error's report text
    };

    ReceiveFramer() = default;
    void Configure(int header_size, bool header_included);
    // Header phase, nothing read; the next read asks for the header and one byte more.
    void Reset();

    // Where the next receive writes, and how many bytes it may take.
    std::span<char> Window();
    // Accounts `n` received bytes (0 allowed) and says what is now complete. After
    // Step::message, Text() holds the message until the next Reset.
    Result Advance(int n, IProtocol& codec);

    // The message as Parse takes it: from the start, or after the header when the codec
    // keeps its header apart.
    std::string_view Text() const;

    bool HeaderPhase() const { return header_phase_; }
    bool InProgress() const { return in_progress_; }
    int ToRead() const { return to_read_; }
    int ReadBytes() const { return read_; }

private:
    int header_size_ = 0;
    bool header_included_ = true;
    bool header_phase_ = true;
    bool in_progress_ = false;
    int to_read_ = 0;
    int read_ = 0;
    std::array<char, kBufferSize + 1> buffer_{};
};

} // namespace mvr::listeners
