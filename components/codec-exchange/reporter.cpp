/*
 * Sends codec errors to the config-and-log component under the scheduler's name and a module,
 * giving back the result it was handed.
 */
#include "components/codec-exchange/reporter.h"

namespace mvr::xc {

HRESULT Reporter::Error(HRESULT hr, std::u16string_view function, std::u16string_view text,
                        std::u16string_view module) const {
    if (!config_)
        return hr;
    // Any exception from building the texts or from Report is swallowed, so a failed report never
    // replaces hr.
    try {
        const Bstr scheduler(scheduler_);
        const Bstr module_text(module);
        const Bstr function_text(function);
        const Bstr description(text);
        config_->Report(ERROR_SEVERITY, hr, scheduler.Get(), module_text.Get(), function_text.Get(),
                        description.Get());
    } catch (...) {
    }
    return hr;
}

} // namespace mvr::xc
