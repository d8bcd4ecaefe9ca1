#pragma once
// Outgoing control frames: the text, a NUL, and zero filler up to 31 bytes.
#include "transports/tcp/wire_limits.h"

#include <array>
#include <optional>
#include <string_view>

namespace mvr4::server::rare {

using ControlFrame = std::array<char, kControlFrameSize>;

// Nothing for a text longer than a frame: it would have to be cut.
inline std::optional<ControlFrame> MakeControlFrame(std::string_view text) {
    if (text.size() > kControlFrameSize)
        return std::nullopt;
    ControlFrame frame{};
    text.copy(frame.data(), text.size());
    return frame;
}

} // namespace mvr4::server::rare
