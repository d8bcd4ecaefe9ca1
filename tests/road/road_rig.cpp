/*
 * Runs the processes of one road run for tests. RoadRig owns a run directory and fills
 * RoadSettings with free ports, the machine name and the group. It writes the registry files,
 * registers the component libraries and the servers, and starts the fake exchanges, the database,
 * the gateways, the host and the FIX clients as RoadProcess objects; each process's output and
 * event log go to files named after it. The Says and Logs family of calls polls those files until
 * a text appears or a 90-second bound passes. The order of calls matters: StartExchange and
 * StartDatabase must run before the first StartPrimary, because that call freezes the ports and
 * the database settings into the primary's registry, which the host and the clients also read.
 * Free functions read the data logs and trader logs, pull order ids out of exchange and client
 * output, and zero one page of a data log.
 */
#include "tests/road/road_rig.h"

#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "quillion/store/data_log.h"
#include "tests/peers/exchange/peer_socket.h"
#include "tests/support/binaries.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace mvr::road {
namespace {

// A gateway under the sanitizers on a loaded two-core machine takes its time; the bound is
// generous because a wait that passes returns at once.
constexpr auto kRoadPatience = std::chrono::seconds(90);

// The road client's arguments that make it wait for `hold` to exist (none without one).
std::vector<std::string> HoldArguments(const std::filesystem::path& hold) {
    // An empty path adds no arguments; otherwise it adds the word hold and the path.
    if (hold.empty())
        return {};
    return {"hold", hold.string()};
}

// The component libraries the host and the gateway create by class id.
constexpr const char* kRoadLibraries[] = {
    "libKOV_RARE.so",      "libSpoolJournal.so", "libParcel.so",      "libTagWire.so",
    "libMVR5_Protocol.so", "libInboundLink.so",  "libMVR5_Trader.so", "libKOV_Oracle.so"};

// Checks `done` before any sleep, so a condition that already holds returns at once. It then
// checks every 20 ms and gives up once kRoadPatience has passed.
bool PollFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kRoadPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// How often `text` occurs in `all`.
int Occurrences(const std::string& all, std::string_view text) {
    // The search resumes one character past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

std::string Program(const char* name) {
    return (test::BinaryDir() / name).string();
}

std::string PrimaryGroupOfUser() {
    // Falls back to the numeric gid when the group database has no entry for it.
    const group* g = ::getgrgid(::getgid());
    return g ? g->gr_name : std::to_string(::getgid());
}

std::string ShortMachine() {
    // Keeps the text before the first dot, so "box.lab" becomes "box". A name with no dot is kept
    // whole.
    const std::string machine = eventlog::MachineName();
    return machine.substr(0, machine.find('.'));
}

process::StartOptions
StartOptionsFor(std::vector<std::string> argv, const std::filesystem::path& output,
                const std::filesystem::path& registry, const std::filesystem::path& events,
                const std::filesystem::path& dir,
                std::vector<std::pair<std::string, std::string>> environment) {
    // Standard error goes into the same file as standard output, so Output shows both. The runner
    // is given a five-second grace period.
    process::StartOptions options;
    options.argv = std::move(argv);
    options.output_file = output;
    options.error_to_output_file = true;
    options.environment = std::move(environment);
    // The registry and event log paths are added after the caller's own variables.
    options.environment.emplace_back("MVR_REGISTRY", registry.string());
    options.environment.emplace_back("MVR_EVENT_LOG", events.string());
    // Whatever runs the tests, no part may take itself for a systemd service.
    options.unset_environment = {"NOTIFY_SOCKET", "INVOCATION_ID"};
    options.working_directory = dir;
    options.kill_grace = std::chrono::seconds(5);
    return options;
}

} // namespace

// Reads the digits right after the label: "LISTENING 41234" gives 41234. It returns 0 when the
// label is missing, when no digit follows it, or when the number is above 65535.
std::uint16_t PortAfter(const std::string& text, std::string_view label) {
    const auto at = text.find(label);
    if (at == std::string::npos)
        return 0;
    unsigned long port = 0;
    for (std::size_t i = at + label.size(); i < text.size() && text[i] >= '0' && text[i] <= '9';
         ++i)
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    return port > 65535 ? 0 : static_cast<std::uint16_t>(port);
}

// The process starts here, as the member is built. output_ and events_ are built from the member
// name_, not from the moved-from parameter, so name_ must come before them among the members.
RoadProcess::RoadProcess(std::string name, std::vector<std::string> argv,
                         const std::filesystem::path& dir, const std::filesystem::path& registry,
                         std::vector<std::pair<std::string, std::string>> environment)
    : name_(std::move(name)), output_(dir / (name_ + ".txt")), events_(dir / (name_ + ".events")),
      running_(StartOptionsFor(std::move(argv), output_, registry, events_, dir,
                               std::move(environment))) {}

// Rereads the whole file on each call, so a poll always sees everything written so far.
std::string RoadProcess::Output() const {
    return test::ReadAll(output_);
}

std::string RoadProcess::EventLogText() const {
    return test::ReadAll(events_);
}

bool RoadProcess::Says(std::string_view text) const {
    return PollFor([&] { return Output().find(text) != std::string::npos; });
}

// Counts every occurrence since the process started, not just those after this call.
// LogsTimes(kConnected, 2) therefore counts the connection from before an exchange restart as the
// first.
bool RoadProcess::SaysTimes(std::string_view text, int times) const {
    return PollFor([&] { return Occurrences(Output(), text) >= times; });
}

bool RoadProcess::LogsTimes(std::string_view text, int times) const {
    return PollFor([&] { return Occurrences(EventLogText(), text) >= times; });
}

bool RoadProcess::Logs(std::string_view text) const {
    return PollFor([&] { return EventLogText().find(text) != std::string::npos; });
}

// Returns -1 if the process has not ended within `bound`. A process ended by a signal gives 128
// plus the signal, so SIGTERM gives 143.
int RoadProcess::Wait(std::chrono::seconds bound) {
    const auto result = running_.Wait(bound);
    if (!result)
        return -1;
    return result->outcome == process::Result::Outcome::Exited ? result->exit_code
                                                               : 128 + result->term_signal;
}

// Sends SIGTERM first. The runner's Stop is used only if the process outlives the bound, and then
// the call returns -1.
int RoadProcess::Stop(std::chrono::seconds bound) {
    running_.Signal(SIGTERM);
    const int status = Wait(bound);
    if (status >= 0)
        return status;
    // Still running past its bound: the runner ends its group.
    running_.Stop();
    return -1;
}

// Every port except exchange_control comes from FreePort here. exchange_control stays 0 until
// StartExchange reads the exchange's listening port.
RoadRig::RoadRig(RoadOptions options) {
    settings_.dir = dir_.Path();
    settings_.use_admin = options.use_admin;
    settings_.callback_timeout_ms = options.callback_timeout_ms;
    settings_.caller_memory = options.caller_memory;
    settings_.data_log_mib = options.data_log_mib;
    settings_.export_market_texts = options.export_market_texts;
    settings_.send_resend_on_logon = options.send_resend_on_logon;
    settings_.call_timeout_ms = options.call_timeout_ms;
    settings_.traders_on_zero = options.traders_on_zero;
    settings_.machine = ShortMachine();
    // The bracket holds the full machine name, while `machine` holds the short one. A user whose
    // group is staff on box.lab gets "staff[box.lab]".
    settings_.group = PrimaryGroupOfUser() + "[" + eventlog::MachineName() + "]";
    settings_.ports.gateway_data = peers::FreePort();
    settings_.ports.gateway_control = peers::FreePort();
    settings_.ports.backup = peers::FreePort();
    settings_.ports.fix = peers::FreePort();
    for (auto& port : settings_.ports.fix_db)
        port = peers::FreePort();
    // Creates the folders that the registry's log directories and the clients' quickfix argument
    // point to.
    for (const char* folder : {"primary", "standby", "host", "trader", "quickfix"})
        std::filesystem::create_directories(dir_.Path() / folder);
}

RoadRig::~RoadRig() {
    // Clients first, then the host, the gateways and the exchange: each by its own pid.
    if (host_)
        host_->Stop();
    if (standby_)
        standby_->Stop();
    if (primary_)
        primary_->Stop();
    if (exchange_db_)
        exchange_db_->Stop();
    if (exchange_)
        exchange_->Stop();
    // The database server goes with its member, after everything that used it.
}

std::string RoadRig::StartExchange(std::vector<std::string> extra) {
    // The exchange connects to the gateway's data port. On the first run exchange_control is still
    // 0; after that it is the port the last exchange reported.
    std::vector<std::string> argv{Program("mvr-fake-exchange"),
                                  "--control-port",
                                  std::to_string(settings_.ports.exchange_control),
                                  "--data-port",
                                  std::to_string(settings_.ports.gateway_data),
                                  "--firm",
                                  std::to_string(kRoadFirm),
                                  "--password",
                                  kRoadPassword,
                                  "--data-port-wait",
                                  "60000",
                                  "--venue",
                                  kRoadVenue,
                                  "--instrument",
                                  kRoadInstrument};
    // Extra arguments follow the fixed ones, such as the --drop-after and --instrument pairs the
    // replies test adds.
    argv.insert(argv.end(), extra.begin(), extra.end());
    exchange_ = std::make_unique<RoadProcess>("exchange", argv, dir_.Path(), PrimaryRegistryFile());
    // LISTENING is awaited in the output before its port is parsed, so PortAfter never sees a
    // partial line.
    if (!exchange_->Started() || !exchange_->Says("LISTENING "))
        return "mvr-fake-exchange did not start: " + exchange_->Output();
    // A restarted exchange keeps its port, so the gateway finds it again.
    settings_.ports.exchange_control = PortAfter(exchange_->Output(), "LISTENING ");
    return settings_.ports.exchange_control != 0 ? "" : "no port: " + exchange_->Output();
}

// Runs the credential tool with the run's key file, passing the secret on standard input. On
// failure it writes `failure` and returns an empty string; on success it leaves `failure` alone,
// so one string can collect the failure of several calls.
std::string RoadRig::Sealed(const std::string& secret, std::string& failure) const {
    process::Options seal;
    seal.argv = {Program("kov-oracle-credential"), settings_.database.key_file.string()};
    seal.input = secret;
    seal.capture_output = seal.capture_error = true;
    const auto sealed = process::Run(seal);
    if (!sealed.ok()) {
        failure = "kov-oracle-credential failed: " + sealed.error;
        return {};
    }
    std::string out = sealed.output;
    // Trims trailing CR and LF characters. If the output is nothing but line ends,
    // find_last_not_of gives npos, npos + 1 is 0, and everything is erased.
    out.erase(out.find_last_not_of("\r\n") + 1);
    return out;
}

// The server, the database files, the key and both sealed values must all succeed before active is
// set. Until then Gateway, Host and StartDatabaseExchange act as if there were no database.
std::string RoadRig::StartDatabase() {
    const auto bin = exchange_db::FindServerBinaries();
    if (!bin)
        return "no PostgreSQL server binaries (initdb, pg_ctl) found";
    try {
        database_ = std::make_unique<exchange_db::PgTestServer>(*bin);
        database_files_ = exchange_db::PrepareExchangeDatabase(*database_, dir_.Path());
    } catch (const std::exception& e) {
        return std::string("the exchange's database did not start: ") + e.what();
    }
    // The gateway's logon is kept sealed under a key of the run's own.
    auto& db = settings_.database;
    db.key_file = dir_.Path() / "kov_oracle.key";
    std::string failure;
    try {
        // The key must exist before Sealed runs, because the credential tool is given its path.
        exchange_db::WritePrivateFile(db.key_file, exchange_db::RandomHex(32) + "\n");
    } catch (const std::exception& e) {
        return e.what();
    }
    db.service = database_files_.service;
    db.user = Sealed(database_files_.gateway_user, failure);
    db.password = Sealed(database_files_.gateway_password, failure);
    if (!failure.empty())
        return failure;
    db.active = true;
    return "";
}

// StartDatabase must come first; without it this returns an error and starts nothing.
std::string RoadRig::StartDatabaseExchange(std::vector<std::string> extra) {
    if (!settings_.database.active)
        return "no database: StartDatabase first";
    std::vector<std::string> argv{Program("mvr-fake-exchange-db"),
                                  "--service",
                                  database_files_.service,
                                  "--user",
                                  database_files_.exchange_user,
                                  "--firm",
                                  std::to_string(kRoadFirm),
                                  "--password",
                                  kRoadPassword,
                                  "--venue",
                                  kRoadVenue,
                                  "--instrument",
                                  kRoadInstrument};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // PGSERVICEFILE and PGPASSFILE are the libpq variables that let the database exchange find the
    // service and its password.
    exchange_db_ =
        std::make_unique<RoadProcess>("exchange-db", argv, dir_.Path(), PrimaryRegistryFile(),
                                      std::vector<std::pair<std::string, std::string>>{
                                          {"PGSERVICEFILE", database_files_.service_file.string()},
                                          {"PGPASSFILE", database_files_.password_file.string()}});
    if (!exchange_db_->Started() || !exchange_db_->Says("SERVING "))
        return "mvr-fake-exchange-db did not start: " + exchange_db_->Output();
    return "";
}

int RoadRig::StopDatabaseExchange() {
    return exchange_db_ ? exchange_db_->Stop() : -1;
}

// Registers both server programs against the same registry file and stops at the first one that
// fails. Their events go to register.events rather than to a process's own log.
std::string RoadRig::RegisterServer(const std::filesystem::path& registry) {
    for (const char* program : {"KOV_Service", "QSV_Service"}) {
        process::Options options;
        options.argv = {Program(program), "-RegServer"};
        options.environment = {{"MVR_REGISTRY", registry.string()},
                               {"MVR_EVENT_LOG", (dir_.Path() / "register.events").string()}};
        options.unset_environment = {"NOTIFY_SOCKET", "INVOCATION_ID"};
        options.capture_output = options.capture_error = true;
        const auto result = process::Run(options);
        if (!result.ok())
            return std::string(program) + " -RegServer failed: " + result.output + result.error;
    }
    return "";
}

// A single mvr-regsvr run registers every library in kRoadLibraries into the given registry.
std::string RoadRig::RegisterComponents(const std::filesystem::path& registry) {
    process::Options regsvr;
    regsvr.argv = {Program("mvr-regsvr")};
    for (const char* library : kRoadLibraries)
        regsvr.argv.push_back((test::BinaryDir() / library).string());
    regsvr.environment = {{"MVR_REGISTRY", registry.string()}};
    regsvr.capture_output = regsvr.capture_error = true;
    const auto registered = process::Run(regsvr);
    if (!registered.ok())
        return "mvr-regsvr failed: " + registered.output + registered.error;
    return "";
}

// Gives the gateway the service file only when a database is active, so a run without one gets no
// database variables.
std::unique_ptr<RoadProcess> RoadRig::Gateway(const std::string& name,
                                              const std::filesystem::path& registry) {
    std::vector<std::pair<std::string, std::string>> environment;
    if (settings_.database.active)
        environment.emplace_back("PGSERVICEFILE", database_files_.service_file.string());
    return std::make_unique<RoadProcess>(name,
                                         std::vector<std::string>{Program("KOV_Service"), "-Run"},
                                         dir_.Path(), registry, std::move(environment));
}

std::string RoadRig::StartPrimary() {
    // Only the first call writes and registers the primary's registry. Later runs reuse it, so
    // settings changed after that call do not reach the primary.
    if (primary_runs_++ == 0) {
        WriteRegistryFile(PrimaryRegistryFile(), PrimaryRegistry(settings_));
        if (auto failed = RegisterComponents(PrimaryRegistryFile()); !failed.empty())
            return failed;
        if (auto failed = RegisterServer(PrimaryRegistryFile()); !failed.empty())
            return failed;
    }
    // Later runs are named "primary2", "primary3" and so on, so each keeps its own output and
    // event files.
    const std::string name =
        primary_runs_ == 1 ? "primary" : "primary" + std::to_string(primary_runs_);
    primary_ = Gateway(name, PrimaryRegistryFile());
    if (!primary_->Started() || !primary_->Logs("Service started"))
        return "the primary did not start: " + primary_->Output() + primary_->EventLogText();
    return "";
}

std::string RoadRig::StartStandby() {
    // The file is written only if it does not exist. After PromoteStandby has rewritten it, a
    // later StartStandby therefore starts with the promoted settings.
    if (!std::filesystem::exists(StandbyRegistryFile())) {
        WriteRegistryFile(StandbyRegistryFile(), StandbyRegistry(settings_));
        if (auto failed = RegisterServer(StandbyRegistryFile()); !failed.empty())
            return failed;
    }
    standby_ = Gateway("standby", StandbyRegistryFile());
    if (!standby_->Started() || !standby_->Logs("Service started"))
        return "the standby did not start: " + standby_->Output() + standby_->EventLogText();
    return "";
}

// Stops the old standby first, then writes the promoted settings over its registry file and
// registers the components and servers against that file. It starts the new process as "promoted",
// so its output stays apart from the standby's.
std::string RoadRig::PromoteStandby() {
    if (standby_)
        standby_->Stop();
    WriteRegistryFile(StandbyRegistryFile(), PromotedStandbyRegistry(settings_));
    if (auto failed = RegisterComponents(StandbyRegistryFile()); !failed.empty())
        return failed;
    if (auto failed = RegisterServer(StandbyRegistryFile()); !failed.empty())
        return failed;
    standby_ = Gateway("promoted", StandbyRegistryFile());
    if (!standby_->Started() || !standby_->Logs("Service started"))
        return "the promoted standby did not start: " + standby_->Output() +
               standby_->EventLogText();
    return "";
}

// The host reads the primary's registry file, so StartPrimary must have written it. Later hosts
// are named "host2", "host3" and so on.
std::string RoadRig::StartHost(std::vector<std::pair<std::string, std::string>> environment) {
    ++host_runs_;
    const std::string name = host_runs_ == 1 ? "host" : "host" + std::to_string(host_runs_);
    host_ =
        std::make_unique<RoadProcess>(name, std::vector<std::string>{Program("QSV_Service")},
                                      dir_.Path(), PrimaryRegistryFile(), std::move(environment));
    if (!host_->Started() || !host_->Says("Service started"))
        return "QSV_Service did not start: " + host_->Output() + host_->EventLogText();
    return "";
}

int RoadRig::StopExchange() {
    const int status = exchange_ ? exchange_->Stop() : -1;
    return status;
}

// sig 0 means a plain Stop, with SIGTERM and a kill of the group after the bound. Any other signal
// is sent and waited for, so SIGKILL gives 137.
int RoadRig::StopPrimary(int sig) {
    if (!primary_)
        return -1;
    if (sig == 0)
        return primary_->Stop();
    primary_->Signal(sig);
    return primary_->Wait();
}

int RoadRig::StopStandby() {
    return standby_ ? standby_->Stop() : -1;
}

int RoadRig::StopHost(int sig) {
    if (!host_)
        return -1;
    if (sig == 0)
        return host_->Stop();
    host_->Signal(sig);
    return host_->Wait();
}

std::unique_ptr<RoadProcess> RoadRig::Client(const std::string& name,
                                             std::vector<std::string> steps) {
    // The peer takes its steps after the fixed arguments; the last fixed word passes the engine's
    // default bound.
    std::vector<std::string> argv{Program("trader_fix_peer"),
                                  std::to_string(settings_.ports.fix),
                                  kRoadClient,
                                  kRoadTrader,
                                  (dir_.Path() / "quickfix").string(),
                                  "default"}; // the engine's own bound on SendingTime
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<RoadProcess>(name, argv, dir_.Path(), PrimaryRegistryFile());
}

std::unique_ptr<RoadProcess> RoadRig::OrderClient(const std::string& name, int orders,
                                                  const std::string& prefix, bool repeat) {
    // An empty mode adds no word to argv, so a client that does not repeat runs the client's plain
    // mode.
    return FixClient(name, settings_.ports.fix, kRoadClient, orders, prefix,
                     repeat ? "repeat" : "");
}

std::unique_ptr<RoadProcess> RoadRig::FlowClient(const std::string& name, int orders,
                                                 const std::string& prefix,
                                                 const std::filesystem::path& hold) {
    return FixClient(name, settings_.ports.fix, kRoadClient, orders, prefix, "flow",
                     HoldArguments(hold));
}

std::unique_ptr<RoadProcess> RoadRig::LogonFlowClient(const std::string& name, int orders,
                                                      const std::string& prefix) {
    return FixClient(name, settings_.ports.fix, kRoadClient, orders, prefix, "logon-flow");
}

std::unique_ptr<RoadProcess> RoadRig::ComebackClient(const std::string& name,
                                                     const std::string& prefix,
                                                     const std::filesystem::path& hold,
                                                     bool on_logon) {
    // The hold path always comes first. The client is given 0 orders and sends whatever its
    // comeback mode sends.
    std::vector<std::string> arguments{hold.string()};
    if (on_logon)
        arguments.emplace_back("on-logon");
    return FixClient(name, settings_.ports.fix, kRoadClient, 0, prefix, "comeback", arguments);
}

std::unique_ptr<RoadProcess> RoadRig::RepliesClient(const std::string& name,
                                                    const std::string& prefix,
                                                    const std::vector<std::string>& rows) {
    // The order count is the number of rows, and the rows follow the mode word.
    return FixClient(name, settings_.ports.fix, kRoadClient, static_cast<int>(rows.size()), prefix,
                     "replies", rows);
}

std::unique_ptr<RoadProcess> RoadRig::BurstClient(int scheduler, const std::string& name,
                                                  int orders, const std::string& prefix,
                                                  const std::filesystem::path& hold,
                                                  std::chrono::milliseconds pace) {
    // `scheduler` indexes kRoadTraders, which picks both the client's CompID and the listener port
    // of the trader's connection. The pace is passed only when it is positive.
    const RoadTrader& trader = kRoadTraders[scheduler];
    std::vector<std::string> arguments = HoldArguments(hold);
    if (pace.count() > 0)
        arguments.insert(arguments.end(), {"pace", std::to_string(pace.count())});
    return FixClient(name, FixPort(settings_, trader.connection), trader.client, orders, prefix,
                     "burst", arguments);
}

std::unique_ptr<RoadProcess> RoadRig::OrderClientOn(int connection, const std::string& name,
                                                    int orders, const std::string& prefix,
                                                    std::string_view mode) {
    // `connection` serves as both the kRoadTraders index and the FixPort connection, which holds
    // because the i-th entry of the table uses connection i.
    const RoadTrader& trader = kRoadTraders[connection];
    return FixClient(name, FixPort(settings_, connection), trader.client, orders, prefix, mode);
}

std::unique_ptr<RoadProcess> RoadRig::FixClient(const std::string& name, std::uint16_t port,
                                                const char* client, int orders,
                                                const std::string& prefix, std::string_view mode,
                                                const std::vector<std::string>& arguments) {
    // argv is port, client CompID, trader CompID, quickfix folder, order count and prefix,
    // followed by the optional mode and the mode's arguments.
    std::vector<std::string> argv{
        Program("road_fix_client"),          std::to_string(port),   client, kRoadTrader,
        (dir_.Path() / "quickfix").string(), std::to_string(orders), prefix};
    if (!mode.empty())
        argv.emplace_back(mode);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<RoadProcess>(name, argv, dir_.Path(), PrimaryRegistryFile());
}

std::vector<std::filesystem::path> RoadRig::DataLogs(const std::string& gateway) const {
    std::vector<std::filesystem::path> logs;
    std::error_code ec;
    // A missing folder sets ec and the loop does not run, so the result is empty rather than an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / gateway, ec)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("MVR_", 0) == 0 && entry.path().extension() == ".log")
            logs.push_back(entry.path());
    }
    // Sorted by path, so the order stays the same from one call to the next.
    std::sort(logs.begin(), logs.end());
    return logs;
}

std::vector<std::filesystem::path> RoadRig::TraderLogs() const {
    std::vector<std::filesystem::path> logs;
    std::error_code ec;
    // Searches every subfolder of the trader folder, since each trader may keep its logs below its
    // own folder.
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir_.Path() / "trader", ec))
        if (entry.path().extension() == ".log")
            logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    return logs;
}

std::string RoadRig::Dump(const std::filesystem::path& data_log) const {
    process::Options options;
    // Returns the combined output and error text whether or not logsift succeeded.
    options.argv = {Program("logsift"), "-i", data_log.string()};
    options.capture_output = options.capture_error = true;
    const auto result = process::Run(options);
    return result.output + result.error;
}

std::vector<LoggedRecord> ReadDataLog(const std::filesystem::path& data_log) {
    const mvr4::server::DataLog log(quillion::read_only, data_log.string());
    std::vector<LoggedRecord> records;
    // Pairs each record with its byte offset in the file, which ZeroPageAmidRecords relies on.
    for (auto it = log.begin(); it != log.end(); ++it)
        records.push_back({it.Position(), *it});
    return records;
}

std::vector<trader::TraderLogRecord> ReadTraderLog(const std::filesystem::path& trader_log) {
    const quillion::FileMappingStore<trader::TraderLogRecord> log(quillion::read_only,
                                                                  trader_log.string());
    std::vector<trader::TraderLogRecord> records;
    for (auto it = log.begin(); it != log.end(); ++it)
        records.push_back(*it);
    return records;
}

std::uint64_t ZeroPageAmidRecords(const std::filesystem::path& data_log) {
    constexpr std::uint64_t kPage = 4096;
    const auto records = ReadDataLog(data_log);
    if (records.empty())
        return 0;
    // Takes the page holding the middle record's offset. With the middle record at 10000 the page
    // starts at 8192, and if the last record is at 20000 bytes 8192 to 12287 are zeroed.
    const std::uint64_t page = records[records.size() / 2].offset / kPage * kPage;
    // Refuses the first page and any page that reaches the last record's offset, so records remain
    // on both sides of the zeroed page. It returns 0 in that case and when the log is empty.
    if (page == 0 || page + kPage >= records.back().offset)
        return 0;
    std::fstream file(data_log, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page));
    const std::string zeros(kPage, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    // Returns the page's offset only if the stream is still good after the seek and the write.
    return file ? page : 0;
}

std::string RoadRig::Story() const {
    std::string all;
    // Covers only the processes the rig has started, in this order: exchange, database exchange,
    // primary, standby, host.
    for (const auto* part :
         {exchange_.get(), exchange_db_.get(), primary_.get(), standby_.get(), host_.get()}) {
        if (!part)
            continue;
        all += "---- " + part->Name() + " output\n" + part->Output();
        all += "---- " + part->Name() + " events\n" + part->EventLogText();
    }
    return all;
}

std::string OrderIdOfLine(const std::string& line) {
    constexpr std::string_view kOrder = "ORDER seq=";
    constexpr std::string_view kText = " text=";
    // Only lines that start with "ORDER seq=" are considered.
    if (line.rfind(kOrder, 0) != 0)
        return {};
    const auto text = line.find(kText);
    // The id is 16 characters at a fixed offset past " text=". A line too short to reach that
    // offset gives an empty id.
    if (text == std::string::npos || text + kText.size() + 154 > line.size())
        return {};
    std::string id = line.substr(text + kText.size() + 154, 16);
    // Trims trailing spaces. An id field made only of spaces becomes empty, and
    // OrdersTakenByExchange skips it.
    id.erase(id.find_last_not_of(' ') + 1);
    return id;
}

std::map<std::string, int> OrdersTakenByExchange(const std::string& output) {
    std::map<std::string, int> taken;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Counts each id once for every ORDER line naming it, so an id the exchange took twice
        // maps to 2.
        if (const std::string id = OrderIdOfLine(line); !id.empty())
            ++taken[id];
    }
    return taken;
}

ClientOrders ReadClientOrders(const std::string& output) {
    ClientOrders out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, id;
        // Lines with fewer than two words are skipped.
        if (!(words >> word >> id))
            continue;
        // A line starting "SENT AGAIN" is not a first send, so only first sends appear in `sent`,
        // in the order they were made.
        if (word == "SENT" && id != "AGAIN") {
            out.sent.push_back(id);
        } else if (word == "REFUSED") {
            out.refused.insert(id);
        } else if (word == "REPORT") {
            std::string exec_type, status, poss_dup, exec_id;
            // A REPORT line needs four more words: exec type, status, a duplicate flag and exec
            // id. Shorter report lines are skipped.
            if (words >> exec_type >> status >> poss_dup >> exec_id) {
                out.reports[id].insert(exec_id);
                // A report with status 8 still records its exec id but does not mark the order
                // accepted.
                if (status != "8")
                    out.accepted.insert(id);
            }
        }
    }
    return out;
}

} // namespace mvr::road
