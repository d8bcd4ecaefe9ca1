#pragma once
// Crash reports. Once installed, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// or std::terminate writes a text report to "<executable>.dmp" (mode 0600) beside the
// executable, or in the directory given: the cause (signal number and name, fault address,
// or the exception that reached std::terminate), the UTC time, the process and thread
// ids, and the stack trace. It holds no memory image. The signal is then raised again
// with its default action, so the process ends as it would have without the handler.
// The handler writes with async-signal-safe calls only.
#include <filesystem>
#include <string_view>

namespace mvr::crash {

struct Options {
    // Where the report goes; empty: beside the executable.
    std::filesystem::path directory;
};

// Installs the handlers (again: replaces the options). Returns false when the report path
// cannot be worked out; the handlers are then not installed.
bool Install(const Options& options = {});

// Removes the handlers: the signals get their default actions back.
void Uninstall();

// The file a report goes to ("" before Install).
std::filesystem::path ReportPath();

// Writes a report now, from ordinary code (for example for an exception caught at the
// top of a run loop), with the reason as its cause. Returns whether it was written.
bool WriteReport(std::string_view reason);

} // namespace mvr::crash
