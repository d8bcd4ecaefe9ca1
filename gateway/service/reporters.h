#pragma once
// The module's report channels in the shapes its parts ask for: the sessions and the
// connection table (ISessionReporter), the standby link (BackupReport) and the data log
// (StoreReporter). All of them report through the one module object.
#include "gateway/module/kov_module.h"
#include "gateway/session/session_reporter.h"
#include "gateway/standby/backup_report.h"
#include "quillion/store/store_reporter.h"

#include <memory>

namespace mvr4::server {

class ModuleReporters {
public:
    explicit ModuleReporters(CKOVModule& module);
    ~ModuleReporters();
    ModuleReporters(const ModuleReporters&) = delete;
    ModuleReporters& operator=(const ModuleReporters&) = delete;

    std::shared_ptr<ISessionReporter> Session() const { return session_; }
    backup::BackupReport& Backup() const { return *backup_; }
    std::shared_ptr<quillion::StoreReporter> Store() const { return store_; }

private:
    std::shared_ptr<ISessionReporter> session_;
    std::unique_ptr<backup::BackupReport> backup_;
    std::shared_ptr<quillion::StoreReporter> store_;
};

} // namespace mvr4::server
