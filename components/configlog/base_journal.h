#pragma once
// BaseJournal's class: configuration from the registry, reports to the memory-mapped
// trace log and, for warnings and errors, to the event log.
#include "components/configlog/config_and_report_base.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "quillion/log/logger.h"

#include <memory>
#include <mutex>
#include <string>

namespace mvr::configlog {

class CBaseJournal final : public ConfigAndReportBase<CBaseJournal> {
public:
    CBaseJournal() : ConfigAndReportBase(ReadTexts::WithArguments) {}
    ~CBaseJournal() override;

    HRESULT Initialize(BSTR bsRootPath, BSTR bsLogSignature) override;
    HRESULT Terminate() override;
    HRESULT Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule, BSTR bsFunction,
                   BSTR bsDescription) override;

private:
    void openTraceLog(HKEY section);
    void deregister();

    std::u16string signature_;
    HANDLE eventSource_ = nullptr;
    std::u16string reportBuffer_;
    std::size_t reportCapacity_ = 0;
    std::shared_ptr<quillion::WideLogger> traceLogger_;
    std::mutex reportLock_; // serialises Report; guards the fields above
};

} // namespace mvr::configlog
