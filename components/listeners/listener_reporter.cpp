#include "components/listeners/listener_reporter.h"

#include "platform/debug/output.h"

namespace mvr::listeners {

void Reporter::Attach(ComPtr<IConfigAndReport> config, std::u16string scheduler) {
    const std::lock_guard lock(mutex_);
    config_ = std::move(config);
    scheduler_ = std::move(scheduler);
}

void Reporter::Detach() {
    const std::lock_guard lock(mutex_);
    config_.Reset();
}

void Reporter::Trace(std::u16string_view function, std::u16string_view text) const {
    Write(TRACE_SEVERITY, S_OK, module_, function, text);
}

void Reporter::Warning(HRESULT hr, std::u16string_view function, std::u16string_view text) const {
    Write(WARNING_SEVERITY, hr, module_, function, text);
}

void Reporter::Error(HRESULT hr, std::u16string_view function, std::u16string_view text) const {
    Write(ERROR_SEVERITY, hr, module_, function, text);
}

void Reporter::ErrorAs(std::u16string_view module, HRESULT hr, std::u16string_view function,
                       std::u16string_view text) const {
    Write(ERROR_SEVERITY, hr, module, function, text);
}

void Reporter::Write(Severity severity, HRESULT hr, std::u16string_view module,
                     std::u16string_view function, std::u16string_view text) const {
    try {
        ComPtr<IConfigAndReport> config;
        std::u16string scheduler;
        {
            const std::lock_guard lock(mutex_);
            config = config_;
            scheduler = scheduler_;
        }
        if (!config) {
            debug::Output(text);
            return;
        }
        config->Report(severity, hr, Bstr(scheduler).Get(), Bstr(module).Get(),
                       Bstr(function).Get(), Bstr(text).Get());
    } catch (...) {
        // A report that cannot be made must not become a second failure.
    }
}

} // namespace mvr::listeners
