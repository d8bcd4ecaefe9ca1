/*
 * Runs each scheduler's Initialize on a thread of its own and waits for them all, stopping the
 * rest once the caller's stop event is set or one start fails on its own. The Starts block is held
 * by shared pointer by the caller and every start thread, so a start that is abandoned can still
 * write its outcome after the caller has returned. Each RunStart copies its name and scheduler
 * under the mutex, initialises COM for its thread, records the outcome, then decrements left and
 * sets ended, which wakes the waiting loop. Once the starts are stopped, the loop allows them the
 * bound and then returns a copy of the outcomes.
 */
#include "host/scheduler_starts.h"

#include "host/service_names.h"
#include "platform/com/activation.h"
#include "platform/sync/wait.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mvr::host {
namespace {

// How often the waiting start looks at the stop between the starts' ends.
constexpr DWORD kLookMs = 1000;

// Shared with the start threads, which an abandoned start outlives the caller with.
struct Starts {
    explicit Starts(std::vector<SchedulerStart> all)
        : starts(std::move(all)), left(starts.size()) {}

    std::mutex mutex; // guards the outcomes in `starts`
    std::vector<SchedulerStart> starts;
    std::atomic<std::size_t> left;
    std::atomic<bool> failed{false};
    std::atomic<bool> stopping{false};
    sync::Event ended{sync::ResetMode::automatic};
};

void RunStart(const std::shared_ptr<Starts>& shared, std::size_t index,
              const ComPtr<IConfigAndReport>& config) {
    std::u16string name;
    ComPtr<CScheduler> scheduler;
    {
        const std::lock_guard lock(shared->mutex);
        name = shared->starts[index].name;
        scheduler = shared->starts[index].scheduler;
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        hr = scheduler->Initialize(kServiceName, kRootPath, name, config);
        CoUninitialize();
    }
    {
        const std::lock_guard lock(shared->mutex);
        SchedulerStart& start = shared->starts[index];
        start.result = hr;
        // stopping is read after Initialize returns, so a failure counts as stopped whenever the
        // stop was asked before that point, and such a failure does not set failed.
        start.stopped = FAILED(hr) && shared->stopping;
        start.ended = true;
        if (FAILED(hr) && !start.stopped)
            shared->failed = true;
    }
    // Decremented only after the outcome is written, so when the loop sees zero every outcome is
    // in place.
    --shared->left;
    shared->ended.Set();
}

} // namespace

void StartSideBySide(std::vector<SchedulerStart>& starts, const ComPtr<IConfigAndReport>& config,
                     sync::Event& stop, std::chrono::milliseconds bound) {
    auto shared = std::make_shared<Starts>(std::move(starts));
    std::vector<std::thread> threads(shared->starts.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        try {
            threads[i] = std::thread([shared, i, config] { RunStart(shared, i, config); });
        } catch (const std::system_error&) {
            // Run inline, this start holds up the loop and the threads after it until it ends.
            RunStart(shared, i, config); // without a thread to spare, here
        }
    }
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    while (shared->left > 0) {
        // The stop is issued once; stopped_at marks when, and the bound is measured from it.
        if (!stopped_at && (stop.IsSet() || shared->failed)) {
            shared->stopping = true;
            for (const auto& start : shared->starts)
                start.scheduler->StopStarting();
            stopped_at = std::chrono::steady_clock::now();
        }
        if (stopped_at && std::chrono::steady_clock::now() - *stopped_at > bound)
            break;
        // Once the starts are stopped, the stop (which stays set) is not waited for again.
        sync::Waitable* both[] = {&shared->ended, &stop};
        sync::WaitForMultiple(std::span(both, stopped_at ? 1 : 2), kLookMs);
    }
    {
        const std::lock_guard lock(shared->mutex);
        // The caller's vector is replaced by this copy; an abandoned start's ended stays false in
        // it even if the start ends later.
        starts = shared->starts;
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (!threads[i].joinable())
            continue;
        // An ended start has written its outcome and needs only to return; one still under way is
        // detached so its thread runs on with the shared block.
        if (starts[i].ended)
            threads[i].join(); // it has only to return
        else
            threads[i].detach();
    }
}

} // namespace mvr::host
