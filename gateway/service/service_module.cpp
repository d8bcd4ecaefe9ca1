/*
 * Implements the gateway's service module: Init reads the process settings once, then the module
 * serves RunLoop as its RunParts, so each start builds a fresh object graph in graph_ and each
 * teardown dismantles it. A start builds the data log, the standby link, the serial queue, the
 * store over them, the client book and the connection table, then publishes book and table through
 * access_ for the client objects. Class objects are registered on server_ once per process and
 * resumed after the first successful start; problems go out through Error and LogEvent.
 */
#include "gateway/service/service_module.h"

#include "gateway/service/broker/algo_broker.h"
#include "gateway/service/client_views.h"
#include "gateway/service/reporters.h"
#include "interfaces/gateway_errors.h"
#include "platform/debug/output.h"
#include "platform/service/service.h"
#include "platform/text/convert.h"
#include "quillion/log/factory.h"

#include <ctime>
#include <exception>

namespace mvr4::server {
namespace {

// The data log's name must fit the 259 characters a path may have here, or it would be
// cut and name another file.
constexpr std::size_t kMaxDataLogName = 259;

// Today's local date as eight digits, year then month then day; a failed conversion or a text of
// any other length gives nullopt, which CreateDataLog turns into an error.
std::optional<std::string> TodayText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return std::nullopt;
    char text[16];
    if (std::strftime(text, sizeof text, "%Y%m%d", &local) != 8)
        return std::nullopt;
    return std::string(text);
}

} // namespace

// access_ is the ServiceAccess the options carry if any, else the process's instance; registering
// this as its control lets client objects reach Restart and the service key from here on.
KOV_ServiceModule::KOV_ServiceModule(ServiceOptions options)
    : CKOVModule(std::u16string(kServiceName)), options_(std::move(options)),
      access_(options_.access ? *options_.access : TheServiceAccess()),
      client_view_(MakeServiceModuleView(*this, access_)),
      reporters_(std::make_unique<ModuleReporters>(*this)), loop_(options_.stop_on_last_release) {
    access_.SetControl(this);
}

void KOV_ServiceModule::Serve(std::unique_ptr<mvr::rpc::Server> server,
                              std::vector<ClassObjectEntry> entries) {
    // The class objects are built on the server and are dropped before it is replaced. Without a
    // server there are none, and registering, resuming and revoking then succeed without doing
    // anything.
    class_objects_.reset();
    server_ = std::move(server);
    entries_ = std::move(entries);
    if (server_)
        class_objects_ = std::make_unique<ClassObjects>(*server_);
}

void KOV_ServiceModule::SetRunMode(bool as_service, bool stop_on_last_release) {
    options_.as_service = as_service;
    options_.stop_on_last_release = stop_on_last_release;
    // The run loop keeps its own copy of the flag, so it is passed on here; this only takes effect
    // before Run.
    loop_.SetStopOnLastRelease(stop_on_last_release);
}

KOV_ServiceModule::~KOV_ServiceModule() {
    // No client call arrives once the endpoints are closed.
    class_objects_.reset();
    server_.reset();
    // Client objects asking for Control get null from here on.
    access_.SetControl(nullptr);
    // The connections stop before the store and the link they write to.
    access_.Publish(nullptr, nullptr);
    graph_.connectivity.reset();
    graph_.book.reset();
    graph_.store.reset();
    graph_.backup.reset();
    graph_.serial.reset();
    graph_.data_log.reset();
}

std::optional<SettingsError> KOV_ServiceModule::Init() {
    // The event source first: what goes wrong from here on (a trace log that cannot be
    // created above all) must reach the event log, not only a trace log that may not exist.
    CKOVModule::Initialize();
    // The key stays open in service_key_ for every later start; on failure the error is logged and
    // returned with its code.
    if (const HRESULT hr = OpenServiceKey(service_key_); FAILED(hr)) {
        Error(hr, u"KOV_ServiceModule::Init(): Registry Open Error <0x%x>", hr);
        return SettingsError{hr, u"Registry Open Error"};
    }
    if (auto error = ReadProcessSettings(service_key_.get(), settings_)) {
        Error(error->hr, u"%s", error->text);
        return error;
    }
    // The trace logger is installed only after the settings read has succeeded.
    InstallTraceLogger();
    return std::nullopt;
}

void KOV_ServiceModule::InstallTraceLogger() {
    switch (settings_.trace_log) {
    case TraceLogChoice::debugger_output:
        break;
    case TraceLogChoice::none:
        quillion::GetNullLogger();
        break;
    case TraceLogChoice::memory_map:
        // A memory-map logger that cannot be created is reported in the event log and the process
        // goes on; the severity below is set in every case.
        try {
            quillion::GetMemoryMapLogger(settings_.trace_log_path)->debug(u"KOV_Service Start...");
        } catch (const std::exception& e) {
            LogEvent(KOV_EVENT_ERROR, u"Cannot create/open Trace Log! (%S)", e.what());
        }
        break;
    }
    quillion::GetLogger()->SetSeverityLevel(settings_.trace_level);
}

HRESULT KOV_ServiceModule::Run() {
    mvr::debug::Output(u"KOV_ServiceModule::Run(Start)");
    return loop_.Run(*this);
}

void KOV_ServiceModule::Restart(bool restart) {
    // Without a restart the process stops (an exchange session's unrecoverable sequence
    // error): the operator must read that it stops, not that it comes back.
    const std::u16string_view text =
        restart ? u"KOV_ServiceModule::Restart(Service restarted...)"
                : u"KOV_ServiceModule::Restart(Service stops: manual recovery of the sequence "
                  u"numbers needed...)";
    LogEvent(KOV_EVENT_WARNING, u"%s", text);
    loop_.Restart(restart);
}

HRESULT KOV_ServiceModule::RegisterClassObjects() {
    if (!class_objects_)
        return S_OK;
    // The classes are registered suspended before the server starts, so they are in place when the
    // endpoints open but serve only after ResumeClassObjects; a failed server start is logged with
    // the server's own error text.
    if (const HRESULT hr = class_objects_->RegisterSuspended(entries_); FAILED(hr))
        return hr;
    if (const HRESULT hr = server_->Start(); FAILED(hr)) {
        LogEvent(KOV_EVENT_ERROR, u"KOV_ServiceModule::RegisterClassObjects(): %S",
                 server_->StartError());
        return hr;
    }
    return S_OK;
}

HRESULT KOV_ServiceModule::ResumeClassObjects() {
    return class_objects_ ? class_objects_->Resume() : S_OK;
}

HRESULT KOV_ServiceModule::RevokeClassObjects() {
    if (!class_objects_)
        return S_OK;
    // Revoke's result is returned, but the server is stopped even when it fails.
    const HRESULT hr = class_objects_->Revoke();
    server_->Stop();
    return hr;
}

HRESULT KOV_ServiceModule::Fail(HRESULT hr, std::u16string_view text) {
    return Error(hr, u"%s", text);
}

HRESULT KOV_ServiceModule::Initialize() {
    // Exceptions from the build become KOV_E_EXCEPTION, so the run loop sees a failed start and
    // tears the partial graph down.
    try {
        return BuildAndInitialize();
    } catch (const std::exception& e) {
        return Error(KOV_E_EXCEPTION, u"KOV_ServiceModule::Initialize(Exception: %S)", e.what());
    } catch (...) {
        return Error(KOV_E_EXCEPTION, u"KOV_ServiceModule::Initialize(Exception)");
    }
}

HRESULT KOV_ServiceModule::CreateDataLog() {
    const auto today = TodayText();
    if (!today) {
        const HRESULT hr = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
        return Error(hr, u"KOV_ServiceModule::Initialize(Cannot GetDateFormat()). Error: 0x%x", hr);
    }
    // 18 characters are kept free beyond the directory: a 241-character directory gives 259 and
    // passes, 242 gives 260 and is refused.
    if (settings_.log_directory.size() + 18 > kMaxDataLogName) {
        const HRESULT hr = HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
        return Error(hr, u"KOV_ServiceModule::Initialize(): LogDirectory <%S> is too long <0x%x>",
                     settings_.log_directory, hr);
    }
    const std::string name = DataLogFileName(settings_.log_directory, *today);
    graph_.data_log.reset(); // the previous run's mapping goes first where nobody holds it
    try {
        // DataLogSize counts MiB: the default 100 gives 104857600 bytes, the maximum 500 gives
        // 524288000.
        graph_.data_log =
            std::make_shared<DataLog>(name, settings_.data_log_mib * 1048576u, reporters_->Store());
    } catch (const std::exception& e) {
        return Error(E_FAIL,
                     u"KOV_ServiceModule::Initialize(): Cannot create the data log <%S>: %S", name,
                     e.what());
    }
    return S_OK;
}

HRESULT KOV_ServiceModule::CreateStandbyLink(const StartSettings& start) {
    // mode_ is set even without a standby link, so it always holds the current start's mode; the
    // previous run's link is dropped before a new one is made.
    mode_ = start.mode;
    graph_.backup.reset();
    if (start.mode == BackupMode::none)
        return S_OK;
    // The link writes through an adapter over the same data log that the store uses.
    graph_.backup = std::make_shared<backup::KOV_Backup>(
        start.mode, std::make_shared<backup::StoreDataLog<DataLog>>(graph_.data_log),
        reporters_->Backup());
    return graph_.backup->Initialize(service_key_.get());
}

void KOV_ServiceModule::CreateStore() {
    // The store takes whichever of the serial queue and the standby link exist this run; the data
    // log is passed in every case.
    if (graph_.serial && graph_.backup)
        graph_.store =
            std::make_shared<GatewayStore>(graph_.data_log, graph_.serial, graph_.backup);
    else if (graph_.serial)
        graph_.store = std::make_shared<GatewayStore>(graph_.data_log, graph_.serial);
    else if (graph_.backup)
        graph_.store = std::make_shared<GatewayStore>(graph_.data_log, graph_.backup);
    else
        graph_.store = std::make_shared<GatewayStore>(graph_.data_log);
}

HRESULT KOV_ServiceModule::BuildAndInitialize() {
    quillion::GetLogger()->debug(u"KOV_ServiceModule::Initialize(Start...)");
    CKOVModule::Initialize();
    // Starts rely on Init having opened the key; without it the start fails at once.
    if (!service_key_)
        return Fail(E_UNEXPECTED, u"KOV_ServiceModule::Initialize(): the service key is not open");

    StartSettings start;
    for (const StartReport& report : ReadStartSettings(service_key_.get(), start)) {
        // Every report is logged; a fatal one ends the start with its code before anything is
        // built.
        Error(report.hr, u"%s", report.text);
        if (report.fatal)
            return report.hr;
    }
    if (const HRESULT hr = CreateDataLog(); FAILED(hr))
        return hr;
    // A primary runs on without its standby; a standby is nothing without the link.
    const HRESULT standby_result = CreateStandbyLink(start);
    graph_.serial = start.serial ? std::make_shared<GatewaySerial>() : nullptr;
    CreateStore();

    graph_.book =
        MakeClientBook(*this, service_key_.get(),
                       [view = client_view_](std::uint8_t user_id, std::u16string_view machine,
                                             mvr::ComPtr<IAlgoBroker>& broker) {
                           return CreateAlgoBroker(view, user_id, machine, broker);
                       });
    GatewayConnectionServices services;
    services.session.reporter = reporters_->Session();
    // A session's stop_service becomes Restart(false), which stops the process rather than
    // restarting it.
    services.session.stop_service = [this] { Restart(false); };
    // Only a weak reference is held, so a session never keeps the book alive; once the book has
    // gone the lambda yields an expired reference.
    services.client_book = [book = std::weak_ptr<ServiceClientBook>(graph_.book)] {
        return std::weak_ptr<IClientBook>(book.lock());
    };
    const auto make = options_.connection_maker ? options_.connection_maker(std::move(services))
                                                : GatewayConnectionMaker(std::move(services));
    graph_.connectivity = std::make_shared<Connectivity>(
        start.active, graph_.store, service_key_.get(), make, reporters_->Session());
    // Published before the book starts: the algorithmic clients it creates reach it
    // through the published views.
    access_.Publish(graph_.book, graph_.connectivity,
                    MakeClientViews(graph_.book, graph_.connectivity, *this,
                                    settings_.log_directory, graph_.data_log));
    HRESULT result = S_OK;
    // In standby mode the book and table are built and published but not initialised, and the
    // start's result is the link's; otherwise the book is initialised, and the table only if the
    // book succeeded.
    if (mode_.load() == BackupMode::standby) {
        result = standby_result;
    } else {
        result = graph_.book->Initialize();
        if (SUCCEEDED(result))
            result = graph_.connectivity->Initialize();
    }
    if (SUCCEEDED(result)) {
        // A restarted gateway tells its administrators again.
        ResumeNotifications();
    }
    quillion::GetLogger()->debug(u"KOV_ServiceModule::Initialize(End)");
    return result;
}

HRESULT KOV_ServiceModule::Terminate() {
    // An exception skips the teardown steps after the one that threw; notifications are suppressed
    // as on the normal path and the error becomes KOV_E_EXCEPTION.
    try {
        return TerminateSteps();
    } catch (const std::exception& e) {
        SuppressNotifications();
        return Error(KOV_E_EXCEPTION, u"KOV_ServiceModule::Terminate(Exception: %S)", e.what());
    } catch (...) {
        SuppressNotifications();
        return Error(KOV_E_EXCEPTION, u"KOV_ServiceModule::Terminate(Exception)");
    }
}

HRESULT KOV_ServiceModule::TerminateSteps() {
    HRESULT first = S_OK;
    // Records the first failed code that Error hands back; later failures are logged but not
    // returned.
    const auto keep = [&first](HRESULT hr) {
        if (FAILED(hr) && first == S_OK)
            first = hr;
    };
    // The run's message-log queries end first: a day's walk would hold the stop for as long
    // as it takes.
    if (const auto queries = access_.Views().log_queries)
        queries->End();
    // Every step is tried: a connection that fails to stop must not leave the link running.
    if (graph_.connectivity) {
        if (const HRESULT hr = graph_.connectivity->Terminate(); FAILED(hr))
            keep(Error(hr,
                       u"KOV_ServiceModule::Terminate(): Problem <0x%x> terminating "
                       u"Connectivity.",
                       hr));
    }
    if (graph_.book) {
        if (const HRESULT hr = graph_.book->Terminate(); FAILED(hr))
            keep(Error(hr, u"KOV_ServiceModule::Terminate(): Problem <0x%x> terminating UserBook.",
                       hr));
    }
    if (graph_.backup) {
        if (const HRESULT hr = graph_.backup->Terminate(); FAILED(hr))
            keep(Error(hr,
                       u"KOV_ServiceModule::Terminate(): Problem <0x%x> terminating Backup Server.",
                       hr));
    }
    if (graph_.serial) {
        if (const HRESULT hr = static_cast<HRESULT>(graph_.serial->Terminate()); FAILED(hr))
            keep(Error(hr, u"KOV_ServiceModule::Terminate(): Problem <0x%x> terminating Serial.",
                       hr));
    }
    // Administrators hear nothing more from this run until a later start resumes notifications.
    SuppressNotifications();
    access_.DropViews();
    // Nothing appends any more: the run's records reach the disk now, before a restart
    // opens the next file or the process ends.
    if (graph_.data_log)
        graph_.data_log->Flush();
    // Dropped here so that the next start, or the destructor, finds no data log of this run.
    graph_.data_log.reset();
    return first;
}

void KOV_ServiceModule::Started() {
    LogEvent(KOV_EVENT_INFORMATION, u"Service started. Version: %s, Date: %S", kServiceVersion,
             __DATE__);
    // Readiness is signalled to the service manager only when running as a service.
    if (options_.as_service)
        mvr::service::NotifyReady();
}

void KOV_ServiceModule::Stopped() {
    if (options_.as_service)
        mvr::service::NotifyStopping();
    LogEvent(KOV_EVENT_INFORMATION, u"Service stopped");
}

void KOV_ServiceModule::ReportError(std::u16string_view text) {
    LogEvent(KOV_EVENT_ERROR, u"%s", text);
}

// Without a server the count is 0, so the stop on last release never fires.
long KOV_ServiceModule::ClientCount() {
    // Client connections rather than the module's lock count: the gateway's own objects
    // (the transports' sinks) hold module locks too, and come and go with the exchange.
    return server_ ? static_cast<long>(server_->ConnectionCount()) : 0;
}

HRESULT KOV_ServiceModule::NotifyError(HRESULT hr, BSTR text) {
    // The current run's book; before the first start, or when none is published, the error is
    // dropped and S_OK returned.
    const auto book = access_.CurrentBook();
    return book ? book->NotifyAdminsError(mvr::BstrView(text), hr) : S_OK;
}

} // namespace mvr4::server
