#pragma once
// Copies the text of a trace log from a save point to the writer's position, and with
// `follow` goes on copying what the writers add until the process is stopped.
#include <optional>
#include <string>

namespace logsift {

struct TraceDumpOptions {
    std::string input;
    std::optional<std::string> output; // none: the standard output stream
    int save_point = 1;
    bool follow = false;
};

// False when the job failed (reported).
bool DumpTraceLog(const TraceDumpOptions& options);

} // namespace logsift
