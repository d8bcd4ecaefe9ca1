#pragma once
// A listener's network thread. A stop that runs out of time lets the thread go (none is ever
// killed); until the thread says it is done with its listener, it owns the sockets and
// everything else it uses, so nobody else may close or replace them, whatever is called
// after: a second stop, a release, another Initialize.
#include "components/listeners/listener_reporter.h"
#include "platform/sync/bounded_thread.h"

#include <atomic>
#include <functional>

namespace mvr::listeners {

class NetworkThread {
public:
    // False when no thread could be had.
    [[nodiscard]] bool Start(std::function<void()> body);
    // Waits up to `bound_ms` for the thread (which the caller has asked to stop) to be done;
    // one still running is reported and let go. S_OK once no thread of the listener runs,
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) while one, let go now or by an earlier stop, does.
    HRESULT Stop(DWORD bound_ms, const Reporter& reports);
    // The thread's last act: from here on the listener is its callers' again.
    void Done() { running_ = false; }
    bool Running() const { return running_; }

private:
    sync::BoundedThread thread_;
    std::atomic<bool> running_{false};
};

} // namespace mvr::listeners
