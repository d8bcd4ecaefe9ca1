#pragma once
// A listener's reports and traces: IConfigAndReport::Report with the scheduler's name and
// the listener's module text; traces are TRACE_SEVERITY reports with code 0, and go to the
// debugger output while no config-and-log component is held. Texts that quote a wire
// message go through MaskSecrets first.
#include "interfaces/config_and_report.h"
#include "platform/com/bstr.h"
#include "platform/text/format.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr::listeners {

class Reporter {
public:
    explicit Reporter(std::u16string_view module) : module_(module) {}

    // Set by Initialize; the reporter is shared by the network thread and callers.
    void Attach(ComPtr<IConfigAndReport> config, std::u16string scheduler);
    void Detach();

    void Trace(std::u16string_view function, std::u16string_view text) const;
    void Warning(HRESULT hr, std::u16string_view function, std::u16string_view text) const;
    void Error(HRESULT hr, std::u16string_view function, std::u16string_view text) const;
    // An error reported under another module's name.
    void ErrorAs(std::u16string_view module, HRESULT hr, std::u16string_view function,
                 std::u16string_view text) const;

    template <class... Args>
    void TraceF(std::u16string_view function, text::WFormatString<Args...> fmt,
                const Args&... args) const {
        Trace(function, text::FormatW(fmt, args...));
    }

private:
    void Write(Severity severity, HRESULT hr, std::u16string_view module,
               std::u16string_view function, std::u16string_view text) const;

    // Where reports go, with the names every report carries made once, not per report.
    struct Target {
        ComPtr<IConfigAndReport> config;
        Bstr scheduler;
        Bstr module;
    };

    std::u16string module_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Target> target_;
};

} // namespace mvr::listeners
