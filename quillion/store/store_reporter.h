#pragma once
// How the record store tells its owner about failures it cannot return: a full data log,
// a file that cannot be flushed, damaged bytes found at open. The store depends on no
// logger; each program wires this to its own trace log and event log.
#include <functional>
#include <memory>
#include <string_view>

namespace quillion {

enum class StoreSeverity {
    trace,   // a trace line only
    warning, // a warning event and a trace line
    error,   // an error event and a trace line
};

class StoreReporter {
public:
    virtual ~StoreReporter() = default;
    virtual void Report(StoreSeverity severity, std::string_view text) noexcept = 0;
};

// Reports nowhere; the default when a store is given no reporter.
std::shared_ptr<StoreReporter> NullStoreReporter();

// A reporter that forwards every report to a callable.
std::shared_ptr<StoreReporter>
MakeStoreReporter(std::function<void(StoreSeverity, std::string_view)> sink);

} // namespace quillion
