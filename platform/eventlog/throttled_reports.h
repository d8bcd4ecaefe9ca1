#pragma once
// Reports a client can repeat at will, through a ReportThrottle, with no count left unsaid:
// a report held back is kept (the last of its window, with the severity, code and function
// it is written with), and when no later report of its window says how many were held back,
// TakeUnsaid hands that last one back once the window is over, saying how many it was the
// last of. The owner calls TakeUnsaid from a thread that wakes anyway (a worker's periodic
// tasks, a network loop), and with `all` at its stop, and writes what it gets.
//
// Time is the process's monotonic tick (time::Clock::Tick), which tests can move on.
#include "platform/base/hresult.h"
#include "platform/eventlog/report_throttle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::eventlog {

class ThrottledReports {
public:
    using Clock = ReportThrottle::Clock;

    struct Report {
        std::int32_t severity = 0; // on the owner's own scale
        HRESULT code = S_OK;
        std::u16string function;
        std::u16string text;
    };

    // At most `burst` reports of a kind (and detail) in each `window`.
    ThrottledReports(std::size_t burst, Clock::duration window);

    // `report` as it is to be written now, its text saying how many like it were held back
    // since the last one went out; nullopt when it is held back (the owner traces it).
    // `kind` is a name the code chooses; `detail`, what an outsider may vary, is bounded by
    // the throttle.
    std::optional<Report> Admit(std::string_view kind, std::u16string_view detail, Report report,
                                Clock::time_point now = Now());

    // The reports to write now: for each window over at `now` (every window, with `all`)
    // whose held-back count no later report said, the last one held back, with its count.
    std::vector<Report> TakeUnsaid(Clock::time_point now = Now(), bool all = false);

    // How long until the first window holding back such a report is over; none when none is.
    std::optional<Clock::duration> NextUnsaidIn(Clock::time_point now = Now());

    static Clock::time_point Now();

private:
    ReportThrottle throttle_;
};

} // namespace mvr::eventlog
