/*
 * Drives the gateway through its RunParts: registers the class objects once, then loops over
 * start, wait and teardown until a request other than restart is taken, and revokes them at the
 * end. Requests from any thread meet in pending_ under mutex_, and wake_ wakes the waiting loop
 * thread; running_ and starts_ are read by other threads under the same lock.
 */
#include "gateway/service/run_loop.h"

#include "platform/text/format.h"

namespace mvr4::server {

void RunLoop::Restart(bool restart) {
    Post(restart ? Request::restart : Request::stop);
}

// Requests rank by their enum order, none < restart < stop. With a restart pending, a posted stop
// replaces it; with a stop pending, a posted restart is dropped.
void RunLoop::Post(Request request) {
    {
        std::lock_guard lock(mutex_);
        // A stop is never turned into a restart.
        if (static_cast<int>(request) > static_cast<int>(pending_))
            pending_ = request;
    }
    wake_.notify_all();
}

bool RunLoop::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int RunLoop::Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

// Stops only after at least one client was seen: counts 0 and 0 give false, then 2 sets
// seen_client_, and a later 0 gives true.
bool RunLoop::LastClientGone(RunParts& parts) {
    if (!stop_on_last_release_)
        return false;
    const long count = parts.ClientCount();
    if (count > 0)
        seen_client_ = true;
    return seen_client_ && count == 0;
}

RunLoop::Request RunLoop::Wait(RunParts& parts) {
    std::unique_lock lock(mutex_);
    while (pending_ == Request::none) {
        // The wait is bounded so that the client count is polled every kPollInterval even when
        // nobody notifies.
        wake_.wait_for(lock, kPollInterval);
        if (pending_ == Request::none) {
            // The lock is released while the parts are asked for their count, so Post from other
            // threads is not held up; a request posted in that gap is kept instead of the stop.
            lock.unlock();
            const bool gone = LastClientGone(parts);
            lock.lock();
            if (gone && pending_ == Request::none)
                pending_ = Request::stop;
        }
    }
    const Request taken = pending_;
    pending_ = Request::none;
    return taken;
}

HRESULT RunLoop::Run(RunParts& parts) {
    if (const HRESULT hr = parts.RegisterClassObjects(); FAILED(hr)) {
        parts.ReportError(mvr::text::FormatW(
            u"KOV_ServiceModule::RegisterClassObjects error <0x%x>", static_cast<DWORD>(hr)));
        return hr;
    }
    bool first = true;
    for (;;) {
        // A failed start, the first or one after a restart, is torn down and the classes revoked
        // before its code is returned; Stopped is not called on this path.
        if (const HRESULT hr = parts.Initialize(); FAILED(hr)) {
            parts.ReportError(mvr::text::FormatW(u"CMCTService::Initialize error <0x%x>",
                                                 static_cast<DWORD>(hr)));
            // What the failed start built is torn down before the process ends.
            (void)parts.Terminate();
            (void)parts.RevokeClassObjects();
            return hr;
        }
        {
            std::lock_guard lock(mutex_);
            running_ = true;
            ++starts_;
        }
        // Only the first start resumes the classes and reports Started, since a restart keeps the
        // registration; a failed resume is reported but the run goes on.
        if (first) {
            if (const HRESULT hr = parts.ResumeClassObjects(); FAILED(hr))
                parts.ReportError(mvr::text::FormatW(u"CoResumeClassObjects error <0x%x>",
                                                     static_cast<DWORD>(hr)));
            parts.Started();
            first = false;
        }
        const Request request = Wait(parts);
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        if (const HRESULT hr = parts.Terminate(); FAILED(hr))
            parts.ReportError(
                mvr::text::FormatW(u"CMCTService::Terminate error <0x%x>", static_cast<DWORD>(hr)));
        if (request != Request::restart)
            break;
    }
    parts.Stopped();
    if (const HRESULT hr = parts.RevokeClassObjects(); FAILED(hr))
        parts.ReportError(mvr::text::FormatW(u"KOV_ServiceModule::RevokeClassObjects error <0x%x>",
                                             static_cast<DWORD>(hr)));
    return S_OK;
}

} // namespace mvr4::server
