/*
 * Runs the host: it initialises COM, starts the active schedulers listed in the registry, waits
 * for the stop event, then terminates the schedulers that started and the shared config component.
 * InitializeSchedulers opens the root key, creates the IConfigAndReport component whose CLSID is
 * in the Logger value, initialises it, and walks the Schedulers subkeys; ActiveScheduler creates a
 * CScheduler only where Active is nonzero. StartSchedulers starts them side by side and keeps in
 * schedulers_ only those that succeeded, which TerminateSchedulers walks before it terminates
 * config_. A failure at any step goes back to Run, which still terminates whatever did start.
 */
#include "host/service_module.h"

#include "host/scheduler_starts.h"
#include "host/service_names.h"
#include "platform/com/activation.h"
#include "platform/debug/output.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/convert.h"
#include "platform/text/format.h"

#include <array>

namespace mvr::host {
namespace {

constexpr ULONG kLoggerChars = 254;
// RegEnumKeyW gets this as its buffer size including the terminator, so a name of 64 characters or
// more yields ERROR_MORE_DATA.
constexpr DWORD kSchedulerNameChars = 64;
// How long the host waits, once it has stopped the schedulers' starts, for one to end.
constexpr std::chrono::milliseconds kStartStopBound{30000};

// Opened for reading and writing; on failure key is left untouched and the Win32 code comes back
// as an HRESULT.
HRESULT OpenKey(HKEY parent, std::u16string_view path, registry::UniqueKey& key) {
    const std::u16string name(path);
    HKEY opened = nullptr;
    const LONG error = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &opened);
    if (error != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    key.reset(opened);
    return S_OK;
}

} // namespace

HRESULT ServiceModule::Run() {
    debug::Output(u"Starting QSV_Service. Inside Run()");
    if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) {
        events_.Log(hr);
        return hr;
    }
    debug::Output(u"Starting QSV_Service. Inside Run(1)");
    debug::Output(u"Starting QSV_Service. Inside Run(2)");
    // On failure schedulers_ holds whatever started and config_ whatever was created, so both are
    // terminated before COM is uninitialised.
    if (const HRESULT hr = InitializeSchedulers(); FAILED(hr)) {
        debug::Output(u"Starting QSV_Service. Inside Run(InitializeSchedulers(FAILED))");
        events_.Log(hr);
        TerminateSchedulers();
        CoUninitialize();
        return hr;
    }
    debug::Output(u"Starting QSV_Service. Inside Run(3)");
    // A stop asked during the start ended it: what started is stopped again.
    if (!stop_.IsSet()) {
        events_.Log(text::FormatW(u"Service started. Version: %s, Date: %S", kVersion, __DATE__));
        if (asService_)
            service::NotifyReady();
        // Bounded by the stop event itself, which the stop signal sets.
        stop_.Wait(INFINITE);
    }
    if (asService_)
        service::NotifyStopping();
    TerminateSchedulers();
    CoUninitialize();
    return S_OK;
}

HRESULT ServiceModule::InitializeSchedulers() {
    debug::Output(u"CServiceModule::InitializeSchedulers()");
    registry::UniqueKey root;
    if (const HRESULT hr = OpenKey(HKEY_LOCAL_MACHINE, kRootPath, root); FAILED(hr))
        return hr;
    std::array<char16_t, kLoggerChars> logger{};
    // chars carries the buffer size in; the Logger value must fit kLoggerChars or the start fails.
    ULONG chars = kLoggerChars;
    if (const LONG error = registry::QueryStringValue(root.get(), u"Logger", logger.data(), &chars);
        error != ERROR_SUCCESS) {
        debug::Output(text::FormatW(u"CServiceModule::InitializeSchedulers(QueryStringValue for "
                                    u"LOGGER_CLSID_WSTR failed with error: 0x%x)",
                                    error));
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    CLSID clsid{};
    if (const HRESULT hr = CLSIDFromString(logger.data(), &clsid); FAILED(hr))
        return hr;
    if (const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IConfigAndReport::iid, config_.PutVoid());
        FAILED(hr)) {
        debug::Output(text::FormatW(u"CServiceModule::InitializeSchedulers(CoCreateInstance for "
                                    u"LOGGER_CLSID_WSTR(%s) failed with error: 0x%x)",
                                    logger.data(), hr));
        return hr;
    }
    // config_ stays set when its Initialize fails, so TerminateSchedulers still calls its
    // Terminate.
    if (const HRESULT hr = config_->Initialize(Bstr(kRootPath).Get(), Bstr(kServiceName).Get());
        FAILED(hr)) {
        debug::Output(text::FormatW(u"CServiceModule::InitializeSchedulers(Initialize for "
                                    u"LOGGER_CLSID_WSTR(%s) failed with error: 0x%x)",
                                    logger.data(), hr));
        return hr;
    }
    registry::UniqueKey schedulers;
    if (const HRESULT hr = OpenKey(root.get(), u"Schedulers", schedulers); FAILED(hr))
        return hr;
    std::vector<SchedulerStart> starts;
    // Enumeration ends only at ERROR_NO_MORE_ITEMS; a name too long is skipped with the index
    // still advancing, and any other error ends the start before any scheduler runs.
    for (DWORD index = 0;; ++index) {
        std::array<char16_t, kSchedulerNameChars> name{};
        const LONG error = RegEnumKeyW(schedulers.get(), index, name.data(), kSchedulerNameChars);
        if (error == ERROR_NO_MORE_ITEMS)
            break;
        if (error == ERROR_MORE_DATA) {
            events_.Log(text::FormatW(u"Scheduler %u has a name of %u characters or more; it is "
                                      u"not started.",
                                      index, kSchedulerNameChars));
            continue;
        }
        if (error != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
        ComPtr<CScheduler> scheduler;
        // A subkey with no Active value or with Active 0 leaves scheduler null and adds nothing;
        // only a failure to open the subkey aborts.
        if (const HRESULT hr = ActiveScheduler(schedulers.get(), name.data(), scheduler);
            FAILED(hr))
            return hr;
        if (scheduler)
            starts.push_back({name.data(), std::move(scheduler)});
    }
    if (const HRESULT hr = StartSchedulers(starts); FAILED(hr))
        return hr;
    debug::Output(u"CServiceModule::InitializeSchedulers(End ...)");
    return S_OK;
}

HRESULT ServiceModule::ActiveScheduler(HKEY schedulers, const std::u16string& name,
                                       ComPtr<CScheduler>& scheduler) {
    registry::UniqueKey key;
    if (const HRESULT hr = OpenKey(schedulers, name, key); FAILED(hr))
        return hr;
    DWORD active = 0;
    if (registry::QueryDWORDValue(key.get(), u"Active", active) != ERROR_SUCCESS) {
        events_.Log(text::FormatW(u"Scheduler %s has no Active value; it is not started.", name));
        return S_OK;
    }
    if (active != 0)
        scheduler = CScheduler::Create();
    return S_OK;
}

// The schedulers that started are kept in their order, whatever the outcome: a failed start
// fails the host's, which stops them again.
HRESULT ServiceModule::StartSchedulers(std::vector<SchedulerStart>& starts) {
    // With starts A, B, C where B fails on its own and C is then stopped: A is kept, B is logged
    // and its result returned, C is neither kept nor reported.
    StartSideBySide(starts, config_, stop_, kStartStopBound);
    HRESULT first = S_OK;
    for (auto& start : starts) {
        // An abandoned start is not kept, so TerminateSchedulers never reaches its scheduler.
        if (!start.ended) {
            events_.Log(text::FormatW(u"Scheduler %s did not end its start within %u s of the "
                                      u"stop; it is left as it is.",
                                      start.name,
                                      static_cast<unsigned>(kStartStopBound.count() / 1000)));
        } else if (SUCCEEDED(start.result)) {
            schedulers_.push_back(std::move(start.scheduler));
        } else if (!start.stopped) {
            debug::Output(text::FormatW(u"CServiceModule::InitializeSchedulers(Scheduler "
                                        u"initialization error. Scheduler: %s Error: 0x%x.)",
                                        start.name, start.result));
            events_.Log(text::FormatW(u"Scheduler %s could not be started.", start.name));
            // Only the first failure's code is returned; later ones are only logged.
            if (SUCCEEDED(first))
                first = start.result;
        }
    }
    return first;
}

void ServiceModule::TerminateSchedulers() {
    // Terminated in start order; clearing the list afterwards makes a second call leave the
    // schedulers alone.
    for (auto& scheduler : schedulers_)
        scheduler->Terminate();
    schedulers_.clear();
    // Terminate lets the component write out what it still holds.
    if (config_)
        config_->Terminate();
    // Releasing it makes a second call skip Terminate.
    config_.Reset();
}

} // namespace mvr::host
