/*
 * Wraps a bounded thread with a running flag that Start raises and the thread's own Done lowers,
 * so Stop's result follows that flag rather than the wait.
 */
#include "components/listeners/network_thread.h"

#include <chrono>

namespace mvr::listeners {

bool NetworkThread::Start(std::function<void()> body) {
    // Raised before the thread starts, so a body that calls Done at once is not undone afterwards.
    running_ = true;
    if (thread_.Start(std::move(body)))
        return true;
    running_ = false;
    return false;
}

HRESULT NetworkThread::Stop(DWORD bound_ms, const Reporter& reports) {
    if (!thread_.StopWithin(std::chrono::milliseconds(bound_ms)))
        reports.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), u"Terminate",
                      u"Problem terminating the running thread.");
    return running_ ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : S_OK;
}

} // namespace mvr::listeners
