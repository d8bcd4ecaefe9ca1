/*
 * Two reporters: one drops every report, and one passes each report to a callable, swallowing
 * anything it throws so that Report keeps its noexcept promise.
 */
#include "quillion/store/store_reporter.h"

#include <utility>

namespace quillion {
namespace {

class NullReporter final : public StoreReporter {
public:
    void Report(StoreSeverity, std::string_view) noexcept override {}
};

class FunctionReporter final : public StoreReporter {
public:
    explicit FunctionReporter(std::function<void(StoreSeverity, std::string_view)> sink)
        : sink_(std::move(sink)) {}
    void Report(StoreSeverity severity, std::string_view text) noexcept override {
        try {
            // An empty callable is allowed; its reports go nowhere.
            if (sink_) {
                sink_(severity, text);
            }
        } catch (...) {
            // A failing sink must never take the store's caller down with it.
        }
    }

private:
    std::function<void(StoreSeverity, std::string_view)> sink_;
};

} // namespace

std::shared_ptr<StoreReporter> NullStoreReporter() {
    // Built once, on the first call, and thread-safe by the language's rule for local statics;
    // every call shares this one object.
    static const auto reporter = std::make_shared<NullReporter>();
    return reporter;
}

std::shared_ptr<StoreReporter>
MakeStoreReporter(std::function<void(StoreSeverity, std::string_view)> sink) {
    return std::make_shared<FunctionReporter>(std::move(sink));
}

} // namespace quillion
