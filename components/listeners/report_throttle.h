#pragma once
// Keeps reports that outside peers can cause at will (a connection dropped for want of a
// Logon, say) to one per period, with a count of those held back in between, so that a
// flood of connections cannot flood the event log.
#include <chrono>

namespace mvr::listeners {

inline constexpr auto kReportPeriod = std::chrono::seconds(10);

class ReportThrottle {
public:
    using Clock = std::chrono::steady_clock;
    ReportThrottle() = default;
    explicit ReportThrottle(Clock::duration period) : period_(period) {}

    // True when a report may go out at `now`; `held_back` then gets how many were held back
    // since the last one. Otherwise the report is counted as held back.
    bool Allow(Clock::time_point now, unsigned& held_back);

private:
    Clock::duration period_ = kReportPeriod;
    Clock::time_point last_{};
    bool reported_ = false;
    unsigned held_back_ = 0;
};

} // namespace mvr::listeners
