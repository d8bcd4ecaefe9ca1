#pragma once
// Reads a dumped trace log back and keeps the report lines of one scheduler, or only the
// FIX messages those lines carry.
#include <optional>
#include <string>
#include <string_view>

namespace logsift {

struct TextFilterOptions {
    std::string input;
    std::optional<std::string> output; // none: the standard output stream
    std::string scheduler;             // matched as it stands, never as a pattern
    bool messages_only = false;
};

// The line to write for one input line (without its line end), or nullopt to drop it.
std::optional<std::string> FilterLine(std::string_view line, std::string_view scheduler,
                                      bool messages_only);

// False when the job failed (reported).
bool FilterTextFile(const TextFilterOptions& options);

} // namespace logsift
