#pragma once
// The sizes the gateway's client texts are built in. Names a caller or client brings are
// cut to these before they reach a description, the event log, syslog or the
// administrators, so an oversized name can neither overflow nor swamp them.
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr4::server {

// Account and group names as looked up: 255 characters of name, 29 of domain.
inline constexpr std::size_t kAccountNameChars = 255;
inline constexpr std::size_t kAccountDomainChars = 29;
// Error descriptions and the alert text: buffers of 512 characters with their NUL.
inline constexpr std::size_t kDescriptionChars = 511;
inline constexpr std::size_t kAlertTextChars = 511;

inline std::u16string CutTo(std::u16string_view text, std::size_t chars) {
    return std::u16string(text.substr(0, chars));
}

} // namespace mvr4::server
