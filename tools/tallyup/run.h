#pragma once
// The whole of tallyup: check the member id, read the settings, compute today's
// statistics with logsift and upload them.
#include <string>
#include <vector>

namespace tallyup {

inline constexpr int kFailure = -1;

// argv[0] is the program as invoked. Messages go to the standard output stream, the
// diagnostics of a failed logsift run to the standard error stream.
int Run(const std::vector<std::string>& argv);

} // namespace tallyup
