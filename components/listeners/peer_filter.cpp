/*
 * Walks the address against the pattern one character at a time, with each '*' skipping to just
 * past the next dot. It then checks that the match stopped on an octet boundary.
 */
#include "components/listeners/peer_filter.h"

#include <cctype>

namespace mvr::listeners {

namespace {
constexpr std::uint16_t kAnyPortUpTo = 2000;
}

bool IsValidServerAddress(std::string_view pattern, std::uint16_t required_port,
                          std::string_view address, std::uint16_t port) {
    // A configured port of 2000 or less admits any port; 3000 admits only 3000.
    if (required_port > kAnyPortUpTo && port != required_port)
        return false;
    std::size_t at = 0;
    for (const char c : pattern) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (c == '*') {
            const std::size_t dot = address.find('.', at);
            // A '*' on the last octet takes the rest of the address.
            at = dot == std::string_view::npos ? address.size() : dot + 1;
            continue;
        }
        if (at >= address.size() || address[at] != c)
            return false;
        ++at;
    }
    // A pattern that stops inside an octet must stop where the address's octet does.
    return at == 0 || at == address.size() || address[at - 1] == '.' || address[at] == '.';
}

} // namespace mvr::listeners
