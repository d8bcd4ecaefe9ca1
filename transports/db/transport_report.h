#pragma once
// Where the transport reports what its sink cannot take: trace lines while no sink is
// held and a worker thread's last words. Today that is the debugger output; the gateway's
// shared event-log module can stand behind this interface later without the transport
// changing.
#include <string_view>

namespace mvr4::server::orcl {

class ITransportReport {
public:
    virtual void Output(std::u16string_view text) noexcept = 0;

protected:
    ~ITransportReport() = default;
};

// The component's report.
ITransportReport& ComponentReport();

} // namespace mvr4::server::orcl
