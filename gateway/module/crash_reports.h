#pragma once
// Crash reports of the gateway process: a fatal signal, or an exception that nobody
// caught, leaves a text report ("<executable>.dmp", mode 0600) with the cause and the
// stack trace. It holds no memory image: the process's memory holds order texts and
// credentials, which have no place in a file left behind.
#include <exception>
#include <string_view>

namespace mvr4 {

class CKOVModule;

// Installs the handlers; false (and reported) when the report's path cannot be worked out.
bool InstallCrashReports(CKOVModule& module);

// For an exception that escaped the run loop: writes a report naming it and an error
// event, so the caller can end normally.
void ReportEscapedException(CKOVModule& module, std::exception_ptr error);

} // namespace mvr4
