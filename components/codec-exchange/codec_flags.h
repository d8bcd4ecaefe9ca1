#pragma once
// The two process-wide switches every codec instance in the process shares: quantities
// read as whole numbers, and summer time for the exchange's local times. A codec sets
// them while it initialises; converters on any thread read them, hence atomics.
#include <atomic>

namespace mvr::xc {

struct CodecFlags {
    std::atomic<bool> volume_as_int{false};
    std::atomic<bool> summer_time{false};
};

// Inline: the volume converter reads a switch for every quantity it parses.
inline CodecFlags& ProcessFlags() {
    static constinit CodecFlags flags;
    return flags;
}

} // namespace mvr::xc
