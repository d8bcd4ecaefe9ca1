/*
 * Lets the first report through, then one per period, and hands that report the held-back count
 * before zeroing it.
 */
#include "components/listeners/report_throttle.h"

namespace mvr::listeners {

bool ReportThrottle::Allow(Clock::time_point now, unsigned& held_back) {
    if (reported_ && now - last_ < period_) {
        ++held_back_;
        return false;
    }
    reported_ = true;
    last_ = now;
    held_back = held_back_;
    held_back_ = 0;
    return true;
}

} // namespace mvr::listeners
