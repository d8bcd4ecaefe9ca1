#include "host/start_gate.h"

namespace mvr::host {

bool StartGate::Enter(ComPtr<ITrader> trader) {
    const std::lock_guard lock(mutex_);
    if (stopped_)
        return false;
    trader_ = std::move(trader);
    return true;
}

bool StartGate::Leave() {
    const std::lock_guard lock(mutex_);
    trader_.Reset();
    return !stopped_;
}

// The trader is terminated under the lock, so Leave (and the release of the trader after it)
// waits for the call to return.
void StartGate::Stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    if (trader_)
        trader_->Terminate(VARIANT_FALSE);
}

bool StartGate::Stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

} // namespace mvr::host
