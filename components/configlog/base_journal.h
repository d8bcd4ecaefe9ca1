#pragma once
// BaseJournal's class: configuration from the registry, reports to the memory-mapped
// trace log and, for warnings and errors, to the event log.
#include "components/configlog/config_reader.h"
#include "interfaces/config_and_report.h"
#include "platform/com/errorinfo.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "quillion/log/logger.h"

#include <memory>
#include <mutex>
#include <string>

namespace mvr::configlog {

class CBaseJournal final : public ComObject<CBaseJournal, IConfigAndReport, ISupportErrorInfo> {
public:
    CBaseJournal() = default;
    ~CBaseJournal() override;

    HRESULT Initialize(BSTR bsRootPath, BSTR bsLogSignature) override;
    HRESULT Terminate() override;
    HRESULT Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule, BSTR bsFunction,
                   BSTR bsDescription) override;
    HRESULT GetConfigString(BSTR bsSection, BSTR bsField, BSTR* pbsValue) override;
    HRESULT GetConfigNumber(BSTR bsSection, BSTR bsField, ULONG* pdwValue) override;
    HRESULT GetConfigEnumKeys(BSTR bsSection, IUnknown** pIEnumKeys) override;
    HRESULT GetConfigEnumValues(BSTR bsSection, IUnknown** pIEnumValues) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    void openTraceLog(HKEY section);
    void deregister();

    ConfigReader config_{ReadTexts::WithArguments};
    std::u16string signature_;
    HANDLE eventSource_ = nullptr;
    std::u16string reportBuffer_;
    std::size_t reportCapacity_ = 0;
    std::shared_ptr<quillion::WideLogger> traceLogger_;
    std::mutex reportLock_; // serialises Report; guards the fields above
};

} // namespace mvr::configlog
