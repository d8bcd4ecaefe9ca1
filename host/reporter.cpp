#include "host/reporter.h"

#include "platform/com/scratch_bstr.h"
#include "platform/debug/output.h"

namespace mvr::host {

void Reporter::Report(Severity severity, HRESULT code, std::u16string_view function,
                      std::u16string_view text) const {
    if (!config_) {
        if (severity == TRACE_SEVERITY)
            debug::Output(text);
        return;
    }
    // Report only reads its texts: they are passed without a string made for each.
    com::ScratchBstr function_text;
    com::ScratchBstr text_text;
    config_->Report(severity, code, scheduler_.Get(), module_.Get(), function_text.Set(function),
                    text_text.Set(text));
}

} // namespace mvr::host
