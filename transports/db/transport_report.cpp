/*
 * Gives the component's report as one function-local DebugOutputReport, built on first use, that
 * passes each text to the debugger output.
 */
#include "transports/db/transport_report.h"

#include "platform/debug/output.h"

namespace mvr4::server::orcl {
namespace {

class DebugOutputReport final : public ITransportReport {
public:
    void Output(std::u16string_view text) noexcept override {
        // Any exception the output throws is swallowed here, so the noexcept promise holds.
        try {
            mvr::debug::Output(text);
        } catch (...) {
            // nowhere left to say it
        }
    }
};

} // namespace

ITransportReport& ComponentReport() {
    static DebugOutputReport report;
    return report;
}

} // namespace mvr4::server::orcl
