#pragma once
// The listeners and the trader of one scheduler: created by class id from the
// scheduler's configuration, and terminated within a bound.
#include "host/reporter.h"
#include "host/start_gate.h"
#include "interfaces/listener.h"
#include "interfaces/trader.h"

#include <chrono>
#include <vector>

namespace mvr::host {

struct ListenerEntry {
    ComPtr<IListener> listener;
    Bstr compid;
    Bstr subid;
};

// One generation of components. Routing holds a set while it calls into it, so a
// restart that replaces the set never frees a component under a call.
struct ComponentSet {
    std::vector<ListenerEntry> listeners; // in the order the configuration lists them
    ComPtr<ITrader> trader;
    Bstr trader_compid;
    Bstr trader_subid;
};

// Creates and initialises every listener named under Schedulers\S\Listeners, in order,
// then the trader of Schedulers\S\Trader, each Initialize through `gate`. On failure the
// components created so far stay in `set` (for the caller to terminate) and the code is
// returned: E_ABORT when the gate was stopped.
HRESULT CreateComponents(const Reporter& reporter, ILRHook* hook, ComponentSet& set,
                         StartGate& gate);

// Terminates every listener in table order, then the trader, each within `bound`; a
// component that does not return in time is reported (function `function`) and
// abandoned. The set itself is left as it is: routing may still hold it, and the
// components are released with its last holder.
void TerminateComponents(const ComponentSet& set, const Reporter& reporter,
                         std::chrono::milliseconds bound, std::u16string_view function);

} // namespace mvr::host
