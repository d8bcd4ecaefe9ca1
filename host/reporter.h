#pragma once
// Reports of one scheduler through the host's config-and-log component, module
// "CScheduler"; without a component, traces go to the debugger output.
#include "interfaces/config_and_report.h"
#include "platform/com/bstr.h"

#include <string_view>

namespace mvr::host {

class Reporter {
public:
    Reporter() = default;
    Reporter(ComPtr<IConfigAndReport> config, std::u16string_view scheduler)
        : config_(std::move(config)), scheduler_(scheduler) {}

    void Report(Severity severity, HRESULT code, std::u16string_view function,
                std::u16string_view text) const;
    void Trace(std::u16string_view function, std::u16string_view text) const {
        Report(TRACE_SEVERITY, S_OK, function, text);
    }
    void Error(HRESULT code, std::u16string_view function, std::u16string_view text) const {
        Report(ERROR_SEVERITY, code, function, text);
    }

    BSTR Scheduler() const { return scheduler_.Get(); }
    IConfigAndReport* Config() const { return config_.Get(); }

private:
    ComPtr<IConfigAndReport> config_;
    Bstr scheduler_;
    Bstr module_{u"CScheduler"};
};

} // namespace mvr::host
