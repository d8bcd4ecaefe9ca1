#pragma once
// The whole road as separate processes on loopback: mvr-fake-exchange, a primary KOV_Service
// (connection 0 over KOV_RARE; with the run's own PostgreSQL server, connections 1 and 2 over
// KOV_Oracle to mvr-fake-exchange-db), a standby KOV_Service following the primary's data log,
// QSV_Service with InboundLink, TagWire and a gateway trader per connection, and QuickFIX
// clients. Every
// process has its own output file and event log; each is stopped by its own pid with a
// bounded wait (SIGTERM, then SIGKILL to its group), and whatever is left when the rig goes
// is stopped the same way.
#include "components/trader-gateway/trader_log_record.h"
#include "platform/process/running.h"
#include "quillion/store/message.h"
#include "tests/peers/exchange-db/exchange_database.h"
#include "tests/road/road_registry.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::road {

// One program of the road, started with the run's registry and its own event log.
class RoadProcess {
public:
    RoadProcess(std::string name, std::vector<std::string> argv, const std::filesystem::path& dir,
                const std::filesystem::path& registry,
                std::vector<std::pair<std::string, std::string>> environment = {});

    const std::string& Name() const { return name_; }
    bool Started() const { return running_.Started(); }
    pid_t Pid() const { return running_.Pid(); }
    std::string Output() const;
    std::string EventLogText() const;
    const std::filesystem::path& EventLog() const { return events_; }
    // Waits (bounded, generously) for `text` in the output or the event log.
    bool Says(std::string_view text) const;
    // Waits (bounded) until the output holds `text` at least `times` times.
    bool SaysTimes(std::string_view text, int times) const;
    bool Logs(std::string_view text) const;
    // Waits (bounded) until the event log holds `text` at least `times` times.
    bool LogsTimes(std::string_view text, int times) const;
    void Signal(int sig) const { running_.Signal(sig); }
    // The exit status (128 + signal for a killed process), or -1 when it did not end within
    // `bound`.
    int Wait(std::chrono::seconds bound = std::chrono::seconds(60));
    // SIGTERM and a bounded wait for the end.
    int Stop(std::chrono::seconds bound = std::chrono::seconds(60));

private:
    std::string name_;
    std::filesystem::path output_;
    std::filesystem::path events_;
    process::Running running_;
};

struct RoadOptions {
    bool use_admin = false;
    std::uint32_t callback_timeout_ms = 0; // see RoadSettings
    std::uint32_t caller_memory = 0;       // see RoadSettings
    std::uint32_t data_log_mib = 0;        // see RoadSettings
    bool export_market_texts = false;      // see RoadSettings
    bool send_resend_on_logon = false;     // see RoadSettings
    std::uint32_t call_timeout_ms = 0;     // see RoadSettings
    bool traders_on_zero = false;          // see RoadSettings
};

class RoadRig {
public:
    explicit RoadRig(RoadOptions options);
    ~RoadRig();
    RoadRig(const RoadRig&) = delete;
    RoadRig& operator=(const RoadRig&) = delete;

    const std::filesystem::path& Dir() const { return dir_.Path(); }
    const RoadSettings& Settings() const { return settings_; }
    std::filesystem::path PrimaryRegistryFile() const { return dir_.Path() / "registry.reg"; }
    std::filesystem::path StandbyRegistryFile() const { return dir_.Path() / "standby.reg"; }

    // Each returns an empty text when the part came up, else what went wrong with the
    // part's output.
    std::string StartExchange(std::vector<std::string> extra = {});
    // An exchange that the test plays itself, listening on `control_port`: the primary's
    // registry names it in place of mvr-fake-exchange. Before StartPrimary.
    void UseExchangePort(std::uint16_t control_port) {
        settings_.ports.exchange_control = control_port;
    }
    // The run's own PostgreSQL server with the exchange's procedures, and the gateway's
    // account on it: connections 1 and 2 become active. Before StartPrimary.
    std::string StartDatabase();
    // The exchange's side of connections 1 and 2, with `extra` options; after StartDatabase.
    std::string StartDatabaseExchange(std::vector<std::string> extra = {});
    std::string StartPrimary();
    std::string StartStandby();
    // The standby made a primary on its own data log: stopped when it runs, then started
    // with connection 0 active and no standby link (as "promoted", its callers' server key
    // "standby").
    std::string PromoteStandby();
    // `environment`: variables set for the host besides the run's own.
    std::string StartHost(std::vector<std::pair<std::string, std::string>> environment = {});

    RoadProcess* Exchange() { return exchange_.get(); }
    RoadProcess* DatabaseExchange() { return exchange_db_.get(); }
    RoadProcess* Primary() { return primary_.get(); }
    RoadProcess* Standby() { return standby_.get(); }
    RoadProcess* Host() { return host_.get(); }
    // Ends a part by pid: SIGTERM (or `sig`) and a bounded wait; its exit status.
    int StopExchange();
    int StopDatabaseExchange();
    int StopPrimary(int sig = 0);
    int StopStandby();
    int StopHost(int sig = 0);

    // A QuickFIX client running `steps` (see trader_fix_peer); its output is "<name>.txt".
    std::unique_ptr<RoadProcess> Client(const std::string& name, std::vector<std::string> steps);
    // The road's QuickFIX client sending `orders` orders named `prefix`1, `prefix`2, ...,
    // each waiting for its report, and with `repeat` the first one again (see
    // road_fix_client).
    std::unique_ptr<RoadProcess> OrderClient(const std::string& name, int orders,
                                             const std::string& prefix, bool repeat = false);
    // The road's QuickFIX client riding out faults on the far side (its "flow" mode): each
    // order waits for an answer, a late one after the session comes back, or is sent again
    // with PossDup; one that never gets an answer fails the run. With `hold`, each order
    // after the first waits for that file to exist.
    std::unique_ptr<RoadProcess> FlowClient(const std::string& name, int orders,
                                            const std::string& prefix,
                                            const std::filesystem::path& hold = {});
    // The same for a client back from being away: its Logon lies above a number the trader
    // never saw, and its first order is queued before the session is up and sent the moment
    // it is, from the engine's logon callback (its "logon-flow" mode).
    std::unique_ptr<RoadProcess> LogonFlowClient(const std::string& name, int orders,
                                                 const std::string& prefix);
    // The road's QuickFIX client living through the exchange's absence (its "comeback" mode):
    // its engine logging on again each second until `hold` exists, with `on_logon` an order
    // sent at each logon; then an order taken, every order answered once, a TestRequest and
    // the Logout answered.
    std::unique_ptr<RoadProcess> ComebackClient(const std::string& name, const std::string& prefix,
                                                const std::filesystem::path& hold, bool on_logon);
    // The road's QuickFIX client sending orders named `prefix`1, `prefix`2, ..., each waiting
    // for as many messages as its row says, and followed by its cancel or replace where the
    // row says so (its "replies" mode: a row is "<count>", "<count>F" or "<count>G").
    std::unique_ptr<RoadProcess> RepliesClient(const std::string& name, const std::string& prefix,
                                               const std::vector<std::string>& rows);
    // The road's QuickFIX client of the scheduler kRoadTraders[`scheduler`] sending `orders`
    // orders back to back, or one each `pace`, once `hold` exists when one is named, after a
    // first one answered (its "burst" mode).
    std::unique_ptr<RoadProcess> BurstClient(int scheduler, const std::string& name, int orders,
                                             const std::string& prefix,
                                             const std::filesystem::path& hold = {},
                                             std::chrono::milliseconds pace = {});
    // The same through the trader whose orders take `connection` (its own client CompID), in
    // `mode` ("flow", or none when empty).
    std::unique_ptr<RoadProcess> OrderClientOn(int connection, const std::string& name, int orders,
                                               const std::string& prefix,
                                               std::string_view mode = {});

    // The day's data log files of a gateway ("primary" or "standby").
    std::vector<std::filesystem::path> DataLogs(const std::string& gateway) const;
    // The day's message log files of the host's gateway traders.
    std::vector<std::filesystem::path> TraderLogs() const;
    // logsift's dump of a data log, one record a line.
    std::string Dump(const std::filesystem::path& data_log) const;

    // Everything the parts said, for a failure's message.
    std::string Story() const;

private:
    std::string RegisterServer(const std::filesystem::path& registry);
    // The component libraries' classes, for the gateways and the host to create by class id.
    std::string RegisterComponents(const std::filesystem::path& registry);
    std::unique_ptr<RoadProcess> Gateway(const std::string& name,
                                         const std::filesystem::path& registry);
    // road_fix_client as `client` on `port`, in `mode` (none when empty) with the mode's
    // `arguments`.
    std::unique_ptr<RoadProcess> FixClient(const std::string& name, std::uint16_t port,
                                           const char* client, int orders,
                                           const std::string& prefix, std::string_view mode,
                                           const std::vector<std::string>& arguments = {});
    // Seals a credential into its stored form with the run's key.
    std::string Sealed(const std::string& secret, std::string& failure) const;

    test::TempDir dir_{"mvr-road"};
    RoadSettings settings_;
    std::unique_ptr<exchange_db::PgTestServer> database_;
    exchange_db::ExchangeDatabase database_files_;
    std::unique_ptr<RoadProcess> exchange_, exchange_db_, primary_, standby_, host_;
    int primary_runs_ = 0;
    int host_runs_ = 0;
};

// A record of a data log and its id.
struct LoggedRecord {
    std::uint32_t offset;
    mvr4::server::version_2_0::Message message;
};
// Every record of a data log, read without changing it (a live gateway may be writing it).
std::vector<LoggedRecord> ReadDataLog(const std::filesystem::path& data_log);
// Every record of a trader's message log, read without changing it (a live trader may be
// writing it).
std::vector<trader::TraderLogRecord> ReadTraderLog(const std::filesystem::path& trader_log);
// Zeroes the page amid the records of a stopped gateway's data log, as a machine crash
// leaves one that was never written back; returns its offset (0 when there was no page
// with records after it).
std::uint64_t ZeroPageAmidRecords(const std::filesystem::path& data_log);

// What the road's QuickFIX client said of each order it sent, by ClOrdID.
struct ClientOrders {
    std::vector<std::string> sent;
    std::map<std::string, std::set<std::string>> reports; // distinct ExecIDs
    std::set<std::string> accepted;                       // a report that does not reject
    std::set<std::string> refused;
};

ClientOrders ReadClientOrders(const std::string& output);

// The client order id of an order the exchange took, from its "ORDER seq=" line; empty for
// any other line.
std::string OrderIdOfLine(const std::string& line);
// How often the exchange took each client order id, from its output.
std::map<std::string, int> OrdersTakenByExchange(const std::string& output);

// A whole decimal number after `label` in a line of text ("LISTENING 4711").
std::uint16_t PortAfter(const std::string& text, std::string_view label);

} // namespace mvr::road
