/*
 * Runs one link part's body on its own thread and stops it through the stop event, waiting for the
 * body to signal stopped before joining.
 */
#include "gateway/standby/link_thread.h"

#include <system_error>

namespace mvr4::server::backup {
namespace {
constexpr DWORD kStopStepMs = 10000;
}

LinkThread::~LinkThread() {
    if (thread_.joinable()) {
        // Unlike Stop, the destructor does not wait for the stopped event; it signals and joins at
        // once.
        stop_->Set();
        thread_.join();
    }
}

HRESULT LinkThread::Start(std::function<void()> body) {
    DWORD error = 0;
    stop_ = mvr::sync::Event::Create(mvr::sync::ResetMode::manual, false, &error);
    if (stop_)
        stopped_ = mvr::sync::Event::Create(mvr::sync::ResetMode::manual, false, &error);
    if (!stop_ || !stopped_)
        return HRESULT_FROM_WIN32(error);
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return HresultFromErrno(e.code().value());
    }
    return S_OK;
}

void LinkThread::Stop(BackupReport& report, std::string_view waiting) {
    if (!thread_.joinable())
        return;
    stop_->Set();
    // Waits in 10 s steps, so a body slow to see the stop shows as one debug line per step.
    while (stopped_->Wait(kStopStepMs) != WAIT_OBJECT_0)
        report.Debug(waiting);
    thread_.join();
}

} // namespace mvr4::server::backup
