#pragma once
// The dump of a gateway data log: one line per stored message, in three layouts.
#include <optional>
#include <string>

namespace logsift {

struct DumpOptions {
    std::string input;
    std::optional<std::string> output;
    bool offline = false;
    bool wide = false;
};

// version 1: the oldest record (one date); 2: the stored message with both times;
// 3: the stored message in the date-time layout. False when the job failed (reported).
bool DumpDataLog(int version, const DumpOptions& options);

} // namespace logsift
