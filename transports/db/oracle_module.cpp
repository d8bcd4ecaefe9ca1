/*
 * Keeps one module object, built on first use; ModuleTrace reports a line to it with S_OK and
 * swallows anything thrown.
 */
#include "transports/db/oracle_module.h"

#include "platform/com/bstr.h"

namespace mvr4::server::orcl {

CKOVModule& OracleModule() {
    static CKOVModule module(u"KOV_OMCT");
    return module;
}

void ModuleTrace(std::u16string_view text) noexcept {
    try {
        const mvr::Bstr line(text);
        OracleModule().ReportMessage(S_OK, line.Get());
    } catch (...) {
        // nowhere left to say it
    }
}

} // namespace mvr4::server::orcl
