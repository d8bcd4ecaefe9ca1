#pragma once
// The settings of one scheduler, read once when it starts.
#include "host/reporter.h"

#include <chrono>
#include <string>

namespace mvr::host {

struct SchedulerSettings {
    // Wait time-out of the scheduler thread and so the period of the state poll.
    DWORD timeout_ms = 0;
    // The failure at which the scheduler gives up; it restarts after the ones before it.
    DWORD max_failures = 0;
    // Messages are routed on the thread that hands them in; otherwise queued.
    bool direct = true;
    // How long a component's Terminate, and the scheduler thread's end, may take before
    // they are reported and abandoned (StopTimeout, milliseconds).
    std::chrono::milliseconds stop_bound{10'000};
};

// "Schedulers\<name>", the section of a scheduler's own values.
std::u16string SchedulerSection(std::u16string_view name);

// Reads Timeout and MaxNumOfFailures (required: a missing one is reported and its code
// returned), ZeroLatency (default 1) and StopTimeout (default 10 s).
HRESULT ReadSchedulerSettings(const Reporter& reporter, SchedulerSettings* settings);

} // namespace mvr::host
