#pragma once
// KOV_ServiceModule: the gateway process's module object. It reads the once-per-process
// settings, and for every start of the run loop builds the run's object graph in this
// order: the day's data log, the standby link, the serial queue, the compound store, the
// client book and the connection table; it then initialises the book and the table (a
// standby only its link). A stop tears the graph down; every report of the process goes
// through it (CKOVModule), errors and warnings also to the administrators.
#include "gateway/module/kov_module.h"
#include "gateway/service/class_objects.h"
#include "gateway/service/run_loop.h"
#include "gateway/service/service_access.h"
#include "gateway/service/service_config.h"
#include "gateway/standby/backup_report.h"
#include "gateway/standby/kov_backup.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvr4::server {

class ModuleReporters;

inline constexpr std::u16string_view kServiceName = u"KOV_Service";
inline constexpr std::u16string_view kDisplayName = u"MVR Gateway";
inline constexpr std::u16string_view kServiceDescription =
    u"MVR Gateway service. Communicates using CTCI protocol with COMS";
inline constexpr std::u16string_view kServiceVersion = u"3.0.2";

using GatewaySerial = KOV_Serial<GatewayMessage>;

// One run's objects; each start replaces the previous run's.
struct RunGraph {
    std::shared_ptr<DataLog> data_log;
    std::shared_ptr<backup::KOV_Backup> backup;
    std::shared_ptr<GatewaySerial> serial;
    std::shared_ptr<GatewayStore> store;
    std::shared_ptr<ServiceClientBook> book;
    std::shared_ptr<Connectivity> connectivity;
};

struct ServiceOptions {
    // Makes the run's connections from the services they share; empty: the gateway's own.
    std::function<Connectivity::ConnectionMaker(GatewayConnectionServices)> connection_maker;
    // Started by systemd: readiness and stopping are told to it.
    bool as_service = false;
    // In the foreground without a command word: the last client's release stops it.
    bool stop_on_last_release = false;
    // Where the run's book and table are published for the client objects.
    ServiceAccess* access = nullptr; // null: the process's one
};

class KOV_ServiceModule final : public CKOVModule, public RunParts, public ServiceControl {
public:
    explicit KOV_ServiceModule(ServiceOptions options = {});
    ~KOV_ServiceModule() override;

    // Once per process: opens the event source and the service key and reads the data log
    // and trace settings, installing the trace logger. A failure is reported; the process is
    // to end with 1.
    std::optional<SettingsError> Init();
    const ProcessSettings& Settings() const { return settings_; }

    // Serves `entries` through `server` (registered suspended at the start of Run).
    // Without it nothing is served (tests of the graph alone).
    void Serve(std::unique_ptr<mvr::rpc::Server> server, std::vector<ClassObjectEntry> entries);
    // How the process runs; before Run.
    void SetRunMode(bool as_service, bool stop_on_last_release);
    mvr::rpc::Server* Server() const { return server_.get(); }

    // The run loop on the calling thread; returns the failed start's code or S_OK.
    HRESULT Run();
    // Ends the current run: restart true starts it again, false stops the gateway.
    void Restart(bool restart) override;
    HKEY ServiceKey() const override { return service_key_.get(); }
    BackupMode CurrentMode() const override { return mode_.load(); }
    std::string DataLogDirectory() const override { return settings_.log_directory; }
    // The stop control.
    void Stop() { loop_.Stop(); }

    // RunParts.
    HRESULT RegisterClassObjects() override;
    HRESULT ResumeClassObjects() override;
    HRESULT RevokeClassObjects() override;
    HRESULT Initialize() override;
    HRESULT Terminate() override;
    void Started() override;
    void Stopped() override;
    void ReportError(std::u16string_view text) override;
    long ClientCount() override;

    // The administrators' notice: handed to the current client book.
    HRESULT NotifyError(HRESULT hr, BSTR text) override;

    // What the client interface classes are given of the module.
    const std::shared_ptr<IServiceModuleView>& ClientView() const { return client_view_; }

    std::weak_ptr<ServiceClientBook> GetUserBook() const { return access_.GetUserBook(); }
    std::weak_ptr<Connectivity> GetConnectivity() const { return access_.GetConnectivity(); }
    BackupMode Mode() const { return mode_.load(); }
    const RunGraph& Graph() const { return graph_; }
    const RunLoop& Loop() const { return loop_; }

private:
    HRESULT BuildAndInitialize();
    HRESULT TerminateSteps();
    HRESULT CreateDataLog();
    // The link's own initialisation result (S_OK without a link).
    HRESULT CreateStandbyLink(const StartSettings& start);
    void CreateStore();
    HRESULT Fail(HRESULT hr, std::u16string_view text);
    void InstallTraceLogger();

    ServiceOptions options_;
    ServiceAccess& access_;
    std::shared_ptr<IServiceModuleView> client_view_;
    std::unique_ptr<ModuleReporters> reporters_;
    std::unique_ptr<mvr::rpc::Server> server_;
    std::vector<ClassObjectEntry> entries_;
    std::unique_ptr<ClassObjects> class_objects_;
    RunLoop loop_;
    mvr::registry::UniqueKey service_key_;
    ProcessSettings settings_;
    std::atomic<BackupMode> mode_{BackupMode::none};
    RunGraph graph_;
};

} // namespace mvr4::server
