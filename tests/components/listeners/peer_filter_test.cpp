// Which counterparties InboundLink admits, by port and address pattern.
#include "components/listeners/peer_filter.h"

#include <gtest/gtest.h>

namespace mvr::listeners {
namespace {

struct Case {
    const char* pattern;
    std::uint16_t required_port;
    const char* address;
    std::uint16_t port;
    bool admitted;
};

constexpr Case kCases[] = {
    {"*", 0, "10.1.2.3", 4000, true},
    {"", 0, "10.1.2.3", 4000, true},
    {"192.168.1.*", 0, "192.168.1.7", 4000, true},
    {"192.168.1.*", 0, "192.168.2.7", 4000, false},
    {"10.0.0.1", 0, "10.0.0.1", 4000, true},
    // A pattern that ends inside an octet admits that octet only.
    {"10.0.0.1", 0, "10.0.0.15", 4000, false},
    {"10.0.0.", 0, "10.0.0.15", 4000, true},
    {"10.0", 0, "10.0.7.15", 4000, true},
    {"10.0", 0, "10.01.7.15", 4000, false},
    // The star takes the dot, so a following dot never matches.
    {"192.168.*.*", 0, "192.168.1.7", 4000, false},
    {"192.168. 1.7", 0, "192.168.1.7", 4000, true},
    {"127.0.0.1", 2000, "127.0.0.1", 4000, true},
    {"127.0.0.1", 2001, "127.0.0.1", 2001, true},
    {"127.0.0.1", 2001, "127.0.0.1", 4000, false},
};

TEST(PeerFilter, AdmitsByPortAndWholeOctets) {
    for (const auto& c : kCases)
        EXPECT_EQ(IsValidServerAddress(c.pattern, c.required_port, c.address, c.port), c.admitted)
            << "pattern '" << c.pattern << "' port " << c.required_port << " against " << c.address
            << ":" << c.port;
}

} // namespace
} // namespace mvr::listeners
