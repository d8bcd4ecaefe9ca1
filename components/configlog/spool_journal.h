#pragma once
// SpoolJournal's class: configuration from the registry, reports to a dated text file
// written by a thread of its own and, for warnings and errors, to the event log.
#include "components/configlog/config_and_report_base.h"
#include "components/configlog/spool_file.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace mvr::configlog {

class CSpoolJournal final : public ConfigAndReportBase<CSpoolJournal> {
public:
    CSpoolJournal() : ConfigAndReportBase(ReadTexts::Plain) {}
    ~CSpoolJournal() override;

    HRESULT Initialize(BSTR bsRootPath, BSTR bsLogSignature) override;
    HRESULT Terminate() override;
    HRESULT Report(Severity sev, LONG ldErrorCode, BSTR bsScheduler, BSTR bsModule, BSTR bsFunction,
                   BSTR bsDescription) override;

private:
    HRESULT readSettings(const std::u16string& section);
    HRESULT openLogFile(std::shared_ptr<SpoolFile>* file);
    void deregister();

    std::u16string signature_;
    DWORD timeoutMs_ = 5000;
    std::optional<DWORD> raisedTimeoutMs_; // the configured value, when it was below the floor
    std::atomic<bool> traceToEventLog_{false};
    std::atomic<bool> debugOutput_{false};
    Bstr loggerName_;
    std::u16string logDirectory_;
    std::u16string logFileName_;
    std::atomic<std::shared_ptr<SpoolFile>> file_; // set once by Initialize
    std::mutex lifeLock_;                          // Initialize, Terminate and destruction
    mutable std::shared_mutex sourceLock_;         // the event source against its deregistration
    HANDLE eventSource_ = nullptr;
};

} // namespace mvr::configlog
