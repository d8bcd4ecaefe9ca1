#pragma once
// A trace log file mapped for reading only: the header's save points and the ring of line
// text. The file is never created, written or locked; writers go on while it is read.
#include "quillion/log/trace_log_format.h"

#include <cstdint>
#include <span>
#include <string>

namespace logsift {

class TraceRing {
public:
    // Throws std::runtime_error with the reason: a missing or unreadable file, or one that
    // is not exactly the size of a trace log.
    explicit TraceRing(const std::string& path);
    ~TraceRing();
    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    // The save point as writers leave it (read atomically).
    quillion::tracelog::SavePoint SavePoint(std::size_t index) const;
    // Whether a file offset lies inside the ring.
    static bool InRing(std::int64_t offset);
    std::uint8_t At(std::uint64_t ring_position) const { return ring_[ring_position]; }

private:
    const std::uint8_t* base_ = nullptr;
    const std::uint8_t* ring_ = nullptr;
};

} // namespace logsift
