#pragma once
// The body of the host process: creates the config-and-log component and every active
// scheduler, started side by side, waits for the stop, and stops them again. A stop asked
// while they start ends the start.
#include "host/event_reporter.h"
#include "host/scheduler.h"
#include "host/scheduler_starts.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"

#include <vector>

namespace mvr::host {

class ServiceModule {
public:
    explicit ServiceModule(bool as_service) : asService_(as_service), events_(as_service) {}

    // Starts, waits for Stop, stops. S_OK (also when Stop came during the start, which it
    // ended), or the code of a failed start (every scheduler started is stopped again).
    HRESULT Run();
    // Asks Run to stop; safe from any thread, also before Run.
    void Stop() { stop_.Set(); }

    const EventReporter& Events() const { return events_; }

private:
    HRESULT InitializeSchedulers();
    // A new scheduler, unstarted, when the one named is active; none otherwise.
    HRESULT ActiveScheduler(HKEY schedulers, const std::u16string& name,
                            ComPtr<CScheduler>& scheduler);
    // Starts them side by side (scheduler_starts.h); the first failure in their order.
    HRESULT StartSchedulers(std::vector<SchedulerStart>& starts);
    void TerminateSchedulers();

    bool asService_;
    EventReporter events_;
    sync::Event stop_{sync::ResetMode::manual};
    ComPtr<IConfigAndReport> config_;
    std::vector<ComPtr<CScheduler>> schedulers_;
};

} // namespace mvr::host
