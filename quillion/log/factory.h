#pragma once
// The process-wide loggers. Every deliverable that compiles this library has its own:
// the logger a program installs does not reach the components it loads.
#include "quillion/log/logger.h"

#include <memory>
#include <string>

namespace quillion {

// The installed process-wide logger, or the debug logger while none is installed.
std::shared_ptr<WideLogger> GetLogger();

// The logger that writes to the debugger output, created on first use.
std::shared_ptr<WideLogger> GetDebugLogger();

// The first call of any of these three installs its kind of logger; every later call
// creates nothing and returns the installed one. A failed creation installs nothing
// and throws (a later call tries again).
std::shared_ptr<WideLogger> GetCachedFileLogger(const std::string& path);
std::shared_ptr<WideLogger> GetMemoryMapLogger(const std::string& path);
std::shared_ptr<WideLogger> GetNullLogger();

} // namespace quillion
