#pragma once
// What a test reads of an event log: the texts of its entries.
#include "platform/eventlog/eventlog.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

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

// The log's texts once an entry holds `part`, or as they are when `bound` has passed: a
// process writes its entries as it goes, after what a test saw it do.
inline std::string EventLogTextHolding(const std::string& path, std::string_view part,
                                       std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string all = EventLogText(path);
    while (all.find(part) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        all = EventLogText(path);
    }
    return all;
}

} // namespace mvr::test
