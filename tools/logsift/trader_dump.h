#pragma once
// Dumps of the trader logs: the older sequential file (version 1) and the gateway
// trader's message log (version 2).
#include <optional>
#include <string>

namespace logsift {

// `io_only` keeps only the input and output records. False when the job failed (reported).
bool DumpTraderLog(int version, const std::string& input, const std::optional<std::string>& output,
                   bool io_only);

} // namespace logsift
