/*
 * Adapts the module's error, warning and message reporting to three reporter interfaces: session,
 * backup and store. ModuleReporters builds one of each around the same CKOVModule, held by
 * reference, so the module must outlive them. Texts are passed as arguments to a fixed format,
 * "%s" for UTF-16 and "%S" for narrow text, so that a '%' inside them is never read as a
 * directive. A trace that throws is dropped rather than let out of the noexcept reporters.
 */
#include "gateway/service/reporters.h"

#include "gateway/service/clients/caller_refusals.h"
#include "platform/text/convert.h"
#include "quillion/log/factory.h"

namespace mvr4::server {
namespace {

class SessionReports final : public ISessionReporter {
public:
    explicit SessionReports(CKOVModule& module) : module_(module) {}
    void Error(HRESULT code, std::u16string_view text) noexcept override {
        module_.Error(code, u"%s", text);
    }
    void Warning(HRESULT code, std::u16string_view text) noexcept override {
        module_.Warning(code, u"%s", text);
    }
    void Trace(std::u16string_view text) noexcept override {
        try {
            quillion::GetLogger()->trace(u"%s", text);
        } catch (...) {
            // a trace line is not worth a failure
        }
    }

private:
    CKOVModule& module_;
};

class BackupReports final : public backup::BackupReport {
public:
    explicit BackupReports(CKOVModule& module) : module_(module) {}
    // Backup texts are narrow, hence "%S" where SessionReports uses "%s".
    void Error(HRESULT code, std::string_view text) override { module_.Error(code, u"%S", text); }
    void Warning(HRESULT code, std::string_view text) override {
        module_.Warning(code, u"%S", text);
    }
    void ReportMessage(HRESULT code, std::string_view text) override {
        const mvr::Bstr wide(mvr::text::FormatW(u"%S", text));
        module_.ReportMessage(code, wide.Get());
    }
    void Debug(std::string_view text) override { quillion::GetLogger()->debug(u"%S", text); }
    // Refusals at the link's port (a stranger, a peer that does not finish its announcement
    // or takes nothing of what is sent to it) share one throttle; the text holds the address.
    void Refusal(HRESULT code, std::string_view text) override {
        // CallerRefusals throttles under the kStandbyStrangers key; when it gives back nothing,
        // the refusal is dropped without a report.
        if (const auto report =
                CallerRefusals().TextToReport(kStandbyStrangers, mvr::text::Widen(text)))
            module_.Error(code, u"%s", *report);
    }

private:
    CKOVModule& module_;
};

class StoreReports final : public quillion::StoreReporter {
public:
    explicit StoreReports(CKOVModule& module) : module_(module) {}
    // Store severities map to module reports: error as E_FAIL, warning as S_FALSE, and trace to
    // the logger only.
    void Report(quillion::StoreSeverity severity, std::string_view text) noexcept override {
        switch (severity) {
        case quillion::StoreSeverity::error:
            module_.Error(E_FAIL, u"%S", text);
            break;
        case quillion::StoreSeverity::warning:
            module_.Warning(S_FALSE, u"%S", text);
            break;
        case quillion::StoreSeverity::trace:
            try {
                quillion::GetLogger()->trace(u"%S", text);
            } catch (...) {
                // a trace line is not worth a failure
            }
            break;
        }
    }

private:
    CKOVModule& module_;
};

} // namespace

// Session and store reporters are shared, since they are handed on as shared pointers, and the
// backup reporter has one owner.
ModuleReporters::ModuleReporters(CKOVModule& module)
    : session_(std::make_shared<SessionReports>(module)),
      backup_(std::make_unique<BackupReports>(module)),
      store_(std::make_shared<StoreReports>(module)) {}

ModuleReporters::~ModuleReporters() = default;

} // namespace mvr4::server
