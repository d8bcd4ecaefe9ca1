/*
 * Builds the name of a scheduler's configuration section and fills SchedulerSettings from it
 * through the reporter's IConfigAndReport. Timeout and MaxNumOfFailures are required and read in
 * that order; a failed read is reported as a warning and its code returned, so a failure on the
 * second leaves timeout_ms already written. ZeroLatency and StopTimeout are optional and keep
 * their defaults when absent.
 */
#include "host/scheduler_settings.h"

namespace mvr::host {

// For a name such as A the section is Schedulers\A, a path below the root the config component was
// initialised with.
std::u16string SchedulerSection(std::u16string_view name) {
    return u"Schedulers\\" + std::u16string(name);
}

HRESULT ReadSchedulerSettings(const Reporter& reporter, SchedulerSettings* settings) {
    IConfigAndReport* config = reporter.Config();
    if (!config || !settings)
        return E_POINTER;
    const Bstr section(SchedulerSection(BstrView(reporter.Scheduler())));
    auto read = [&](const char16_t* name, ULONG* value) {
        return config->GetConfigNumber(section.Get(), Bstr(name).Get(), value);
    };
    ULONG value = 0;
    if (const HRESULT hr = read(u"Timeout", &value); FAILED(hr)) {
        reporter.Report(WARNING_SEVERITY, hr, u"Initialize",
                        u"IConfigAndReport::GetConfigNumber(SCHEDULER_TIMEOUT_WSTR) error.");
        return hr;
    }
    settings->timeout_ms = value;
    if (const HRESULT hr = read(u"MaxNumOfFailures", &value); FAILED(hr)) {
        reporter.Report(WARNING_SEVERITY, hr, u"Initialize",
                        u"IConfigAndReport::GetConfigNumber(SCHEDULERS_MAX_NUM_FAILURES_WSTR) "
                        u"error.");
        return hr;
    }
    settings->max_failures = value;
    ULONG zeroLatency = 1;
    // Its result is not checked: zeroLatency starts at 1, so direct mode holds unless a 0 is read.
    read(u"ZeroLatency", &zeroLatency);
    settings->direct = zeroLatency != 0;
    ULONG stop = 0;
    // 0 would abandon every component at once: it keeps the default.
    if (SUCCEEDED(read(u"StopTimeout", &stop)) && stop != 0)
        settings->stop_bound = std::chrono::milliseconds(stop);
    return S_OK;
}

} // namespace mvr::host
