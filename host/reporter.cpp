#include "host/reporter.h"

#include "platform/debug/output.h"

namespace mvr::host {

void Reporter::Report(Severity severity, HRESULT code, std::u16string_view function,
                      std::u16string_view text) const {
    if (!config_) {
        if (severity == TRACE_SEVERITY)
            debug::Output(text);
        return;
    }
    config_->Report(severity, code, scheduler_.Get(), module_.Get(), Bstr(function).Get(),
                    Bstr(text).Get());
}

} // namespace mvr::host
