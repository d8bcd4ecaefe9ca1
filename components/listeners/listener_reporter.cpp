/*
 * Delivers a listener's reports to IConfigAndReport::Report, or to the debugger output while
 * nothing is attached. Attach builds a Target holding the config and the scheduler and module
 * BSTRs, then swaps it in under the mutex. Detach clears it the same way. Write copies the shared
 * pointer under the lock and calls Report outside it, so a Detach on another thread cannot free
 * the config during a report. Any exception raised while reporting is swallowed.
 */
#include "components/listeners/listener_reporter.h"

#include "platform/com/scratch_bstr.h"
#include "platform/debug/output.h"

namespace mvr::listeners {

void Reporter::Attach(ComPtr<IConfigAndReport> config, std::u16string scheduler) {
    // The Target is built before the lock is taken, so the BSTR allocations never hold up other
    // threads. A writer still holding the old Target keeps it alive until its report ends.
    auto target =
        std::make_shared<const Target>(Target{std::move(config), Bstr(scheduler), Bstr(module_)});
    const std::lock_guard lock(mutex_);
    target_ = std::move(target);
}

void Reporter::Detach() {
    const std::lock_guard lock(mutex_);
    target_.reset();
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
        std::shared_ptr<const Target> target;
        {
            const std::lock_guard lock(mutex_);
            target = target_;
        }
        // With no Target, or one without a config, only the text reaches the debugger; the
        // severity, code and function are dropped.
        if (!target || !target->config) {
            debug::Output(text);
            return;
        }
        // Report only reads its texts: they are passed without a string made for each.
        com::ScratchBstr function_text;
        com::ScratchBstr text_text;
        // This listener's own module reuses the prebuilt module BSTR. Only ErrorAs, under another
        // name, needs a third scratch text.
        if (module == module_) {
            target->config->Report(severity, hr, target->scheduler.Get(), target->module.Get(),
                                   function_text.Set(function), text_text.Set(text));
            return;
        }
        com::ScratchBstr module_text;
        target->config->Report(severity, hr, target->scheduler.Get(), module_text.Set(module),
                               function_text.Set(function), text_text.Set(text));
    } catch (...) {
        // A report that cannot be made must not become a second failure.
    }
}

} // namespace mvr::listeners
