#pragma once
// Per-window statistics over a data log, one line per window to the statistics file.
#include <optional>
#include <string>

namespace logsift {

struct StatisticsOptions {
    std::string input;
    std::optional<std::string> output;
    int window_seconds = 60;
    std::string firm_id;
    std::string ip_address;
};

// version 1 or 2 (the record layout); false when the job failed (reported).
bool DumpStatistics(int version, const StatisticsOptions& options);

} // namespace logsift
