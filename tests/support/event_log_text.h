#pragma once
// What a test reads of an event log: the texts of its entries.
#include "platform/eventlog/eventlog.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace mvr::test {

// The texts of the log's entries, one a line.
inline std::string EventLogText(const std::string& path) {
    std::string all;
    for (const auto& entry : eventlog::ReadEntries(path))
        all += entry.text + "\n";
    return all;
}

// True when an entry's text holds `part`.
inline bool EventLogHas(const std::string& path, std::string_view part) {
    const auto entries = eventlog::ReadEntries(path);
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
        return entry.text.find(part) != std::string::npos;
    });
}

} // namespace mvr::test
