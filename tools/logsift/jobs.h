#pragma once
// Runs the job the command line chose. Every job reports its own failures on the standard
// error stream and answers whether it succeeded.
#include "tools/logsift/options.h"

namespace logsift {

// The program's exit code: 0 when the job succeeded (or there was none), 1 otherwise.
int RunJob(const CommandLine& command);

} // namespace logsift
