#pragma once
// What lets a scheduler's start be stopped while it runs: the host asked to stop while a
// trader reads a busy day's log must not wait for the read. The components' creation passes
// each component's Initialize through the gate; Stop keeps any later one from beginning and
// terminates the trader whose Initialize is under way, which ends it (ITrader::Terminate from
// another thread asks a start to end).
#include "interfaces/trader.h"

#include <mutex>

namespace mvr::host {

class StartGate {
public:
    // Before a component's Initialize; `trader` when it is the trader's. False once stopped:
    // the component is not to be initialised.
    bool Enter(ComPtr<ITrader> trader = {});
    // After the Initialize; false when the start was stopped meanwhile.
    bool Leave();
    // Stops the start under way and every later one. Safe from any thread, at any time.
    void Stop();
    bool Stopped() const;

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    ComPtr<ITrader> trader_; // whose Initialize is under way
};

} // namespace mvr::host
