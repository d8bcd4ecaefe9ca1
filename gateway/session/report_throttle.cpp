/*
 * Counts the reports let through in a fixed interval under a mutex, and opens a new interval once
 * the current one has run out.
 */
#include "gateway/session/report_throttle.h"

#include <utility>

namespace mvr4::server {

bool ReportThrottle::Allow(std::uint32_t& held_back) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    // in_interval_ is 0 only before the first report, so the first report opens an interval
    // whatever interval_start_ holds.
    if (in_interval_ == 0 || now - interval_start_ >= kInterval) {
        interval_start_ = now;
        in_interval_ = 0;
    }
    if (in_interval_ >= kBurst) {
        ++held_back_;
        return false;
    }
    ++in_interval_;
    held_back = std::exchange(held_back_, 0);
    return true;
}

} // namespace mvr4::server
