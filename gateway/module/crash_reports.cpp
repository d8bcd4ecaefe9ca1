/*
 * Ties the crash-report installer and writer to the module's event log: a failed install becomes a
 * warning, and an escaped exception becomes a report plus an error event saying whether the file
 * was written.
 */
#include "gateway/module/crash_reports.h"

#include "gateway/module/kov_module.h"
#include "platform/crash/crash.h"

#include <string>

namespace mvr4 {

bool InstallCrashReports(CKOVModule& module) {
    if (mvr::crash::Install())
        return true;
    module.LogEvent(KOV_EVENT_WARNING, u"CKOVModule: crash reports cannot be written");
    return false;
}

void ReportEscapedException(CKOVModule& module, std::exception_ptr error) {
    std::string reason = "exception escaped the run loop";
    try {
        // A null exception_ptr skips the rethrow, and the reason keeps no suffix.
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        reason += ": ";
        reason += e.what();
    } catch (...) {
        reason += ": unknown exception";
    }
    const bool written = mvr::crash::WriteReport(reason);
    module.LogEvent(KOV_EVENT_ERROR, u"CKOVModule::TopLevelFilter(%S; report %S)", reason,
                    written ? "written" : "not written");
}

} // namespace mvr4
