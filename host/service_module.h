#pragma once
// The body of the host process: creates the config-and-log component and every active
// scheduler, waits for the stop, and stops them again.
#include "host/event_reporter.h"
#include "host/scheduler.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"

#include <vector>

namespace mvr::host {

class ServiceModule {
public:
    explicit ServiceModule(bool as_service) : asService_(as_service), events_(as_service) {}

    // Starts, waits for Stop, stops. S_OK, or the code of a failed start (everything
    // started before it is stopped again).
    HRESULT Run();
    // Asks Run to stop; safe from any thread, also before Run.
    void Stop() { stop_.Set(); }

    const EventReporter& Events() const { return events_; }

private:
    HRESULT InitializeSchedulers();
    HRESULT StartScheduler(HKEY schedulers, const std::u16string& name);
    void TerminateSchedulers();

    bool asService_;
    EventReporter events_;
    sync::Event stop_{sync::ResetMode::manual};
    ComPtr<IConfigAndReport> config_;
    std::vector<ComPtr<CScheduler>> schedulers_;
};

} // namespace mvr::host
