#pragma once
// The host's schedulers start side by side, each on a thread of its own: a trader reading a
// busy day's log takes as long as the log is long, and the other schedulers' clients do not
// wait for it. A stop asked meanwhile, or a start that fails, stops the starts still under way
// (CScheduler::StopStarting); they end promptly, having stopped what they started.
#include "host/scheduler.h"
#include "platform/sync/event.h"

#include <chrono>
#include <string>
#include <vector>

namespace mvr::host {

struct SchedulerStart {
    std::u16string name;
    ComPtr<CScheduler> scheduler;
    HRESULT result = S_OK; // of its Initialize
    bool stopped = false;  // it failed because it was stopped, not on its own
    bool ended = false;    // false: abandoned, still under way
};

// Initialises every scheduler at once and returns once every start has ended. When `stop` is
// set or a start fails on its own, the others are stopped; one that has not ended `bound`
// after that is abandoned (its thread runs on, holding its scheduler).
void StartSideBySide(std::vector<SchedulerStart>& starts, const ComPtr<IConfigAndReport>& config,
                     sync::Event& stop, std::chrono::milliseconds bound);

} // namespace mvr::host
