#pragma once
// The gateway's run loop: registers the client classes suspended, starts the gateway,
// resumes the classes after the first successful start, then waits for a stop or restart
// request; a restart tears the run down and starts it again with the classes still
// registered, a stop tears it down and revokes them.
//
// Requests come from other threads (the stop signal, an administrator's restart command,
// an exchange session that needs manual recovery, and in the foreground the last client
// going away).
// They are kept as one pending request, of which a stop outranks a restart: a restart
// asked for while a start is still running restarts once that start is done, and a stop
// that arrives with or after a restart still stops.
#include "platform/base/hresult.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mvr4::server {

// What the run loop drives; the service module implements it, tests fake it.
class RunParts {
public:
    virtual HRESULT RegisterClassObjects() = 0; // suspended
    virtual HRESULT ResumeClassObjects() = 0;
    virtual HRESULT RevokeClassObjects() = 0;
    // One start: builds and initialises the run's object graph.
    virtual HRESULT Initialize() = 0;
    // Tears the run's graph down; every step is tried, the first failure returned.
    virtual HRESULT Terminate() = 0;
    // After the first successful start ("Service started", readiness) and at the end.
    virtual void Started() = 0;
    virtual void Stopped() = 0;
    // An error event with the given text.
    virtual void ReportError(std::u16string_view text) = 0;
    // How many clients are connected now.
    virtual long ClientCount() = 0;

protected:
    ~RunParts() = default;
};

class RunLoop {
public:
    enum class Request { none, restart, stop };

    // How often the wait looks at the client count; also the bound of each single wait.
    static constexpr std::chrono::milliseconds kPollInterval{100};

    // `foreground_stops_on_last_release`: the process was started without a command word
    // and not as a service, so it ends when its last client has gone (after one came).
    explicit RunLoop(bool foreground_stops_on_last_release = false)
        : stop_on_last_release_(foreground_stops_on_last_release) {}
    // Before Run.
    void SetStopOnLastRelease(bool stop) { stop_on_last_release_ = stop; }

    // The whole run; returns the result of the failed start, or S_OK after a stop.
    HRESULT Run(RunParts& parts);

    // Safe from any thread, also before Run.
    void Restart(bool restart);
    void Stop() { Post(Request::stop); }

    bool Running() const;
    int Starts() const;

private:
    void Post(Request request);
    // Waits for a request (or the last client's leaving) and takes it.
    Request Wait(RunParts& parts);
    bool LastClientGone(RunParts& parts);

    bool stop_on_last_release_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Request pending_ = Request::none;
    bool running_ = false;
    bool seen_client_ = false; // the run loop's thread only
    int starts_ = 0;
};

} // namespace mvr4::server
