#pragma once
// The thread of one replication-link part, with the stop and stopped events it is driven by.
// The thread's loop waits on the stop event among its objects and makes only non-blocking
// socket calls, so a stop is seen within one pass.
#include "gateway/standby/backup_report.h"
#include "platform/sync/event.h"

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace mvr4::server::backup {

class LinkThread {
public:
    LinkThread() = default;
    ~LinkThread();
    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    // Creates the events and starts `body`, which must end by calling Stopped() once the
    // stop event is seen. Returns the HRESULT of a failure.
    HRESULT Start(std::function<void()> body);
    bool Running() const { return thread_.joinable(); }
    mvr::sync::Event& StopEvent() { return *stop_; }
    void Stopped() { stopped_->Set(); }

    // Signals the stop event and waits in steps, writing `waiting` as a debug line after
    // each step that ends without the thread.
    void Stop(BackupReport& report, std::string_view waiting);

private:
    std::unique_ptr<mvr::sync::Event> stop_;
    std::unique_ptr<mvr::sync::Event> stopped_;
    std::thread thread_;
};

} // namespace mvr4::server::backup
