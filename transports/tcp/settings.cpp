/*
 * Turns setting texts into ports and narrow addresses, refusing any value that would need cutting
 * or wrapping to fit.
 */
#include "transports/tcp/settings.h"

#include "interfaces/mct_text.h"
#include "transports/tcp/wire_limits.h"

namespace mvr4::server::rare {

std::optional<std::uint16_t> ParsePort(std::u16string_view text) {
    std::uint32_t value = 0;
    bool any = false;
    for (const char16_t c : text) {
        // Only leading digits count, so "8080x" gives 8080.
        if (c < u'0' || c > u'9')
            break;
        any = true;
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        // Checking after each digit keeps the sum small, so "65536" is refused at its last digit.
        if (value > 65535)
            return std::nullopt;
    }
    // An empty or non-numeric text, or "0", is refused.
    if (!any || value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> ParseAddressText(std::u16string_view text) {
    std::string narrow = mvr::NarrowForLine(text);
    if (narrow.size() > kMaxAddressText)
        return std::nullopt;
    return narrow;
}

} // namespace mvr4::server::rare
