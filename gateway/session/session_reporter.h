#pragma once
// Where a session reports: errors and warnings go to the event log, the trace log and the
// administrators; trace lines to the trace log only. The gateway wires this to its module
// object; tests keep what they are told.
#include "platform/base/hresult.h"

#include <string_view>

namespace mvr4::server {

class ISessionReporter {
public:
    virtual void Error(HRESULT code, std::u16string_view text) noexcept = 0;
    virtual void Warning(HRESULT code, std::u16string_view text) noexcept = 0;
    virtual void Trace(std::u16string_view text) noexcept = 0;

protected:
    ~ISessionReporter() = default;
};

// Reports nowhere; what a session uses when given no reporter.
class NullSessionReporter final : public ISessionReporter {
public:
    void Error(HRESULT, std::u16string_view) noexcept override {}
    void Warning(HRESULT, std::u16string_view) noexcept override {}
    void Trace(std::u16string_view) noexcept override {}
};

} // namespace mvr4::server
