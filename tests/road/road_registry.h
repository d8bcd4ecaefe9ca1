#pragma once
// The settings of one road run as registry export text: the primary gateway with connection
// 0 over the TCP transport (and, with the exchange's database, connections 1 and 2 over the
// database transport), its standby (a file of its own, as it shares the primary's key
// names), and the component host with InboundLink, TagWire and the gateway trader.
#include <cstdint>
#include <filesystem>
#include <string>

namespace mvr::road {

inline constexpr int kRoadFirm = 4444;
inline constexpr const char* kRoadPassword = "r0ad1234";
inline constexpr const char* kRoadScheduler = "Road";
inline constexpr const char* kRoadClient = "CLIENT1";
inline constexpr const char* kRoadTrader = "GATEWAY";
// The venue and the instrument the exchange announces and the client's orders name.
inline constexpr const char* kRoadVenue = "ABCD";
inline constexpr const char* kRoadInstrument = "ALPHA";

// The host's schedulers, one gateway trader each, and the connection each trader's orders
// take; a FIX client per scheduler. The first is the road over connection 0.
struct RoadTrader {
    const char* scheduler;
    const char* client; // the client's CompID, which the scheduler's listener serves
    int connection;     // DefaultMVR5ConnectionID
};
inline constexpr RoadTrader kRoadTraders[] = {
    {"Road", "CLIENT1", 0},
    {"Road1", "CLIENT2", 1},
    {"Road2", "CLIENT3", 2},
};

struct RoadPorts {
    std::uint16_t exchange_control = 0; // the fake exchange's listening port
    std::uint16_t gateway_data = 0;     // the primary's data port the exchange connects to
    std::uint16_t gateway_control = 0;  // the primary's local control port
    std::uint16_t backup = 0;           // the primary's replication port
    std::uint16_t fix = 0;              // InboundLink's port of the road over connection 0
    std::uint16_t fix_db[2] = {};       // the listeners' ports of connections 1 and 2
};

// The exchange's database behind connections 1 and 2; when not active only connection 0
// runs.
struct RoadDatabase {
    bool active = false;
    std::string service;            // the libpq service (OracleTNS)
    std::string user;               // OracleUser, in the stored form
    std::string password;           // OraclePswrd, in the stored form
    std::filesystem::path key_file; // the credential key
};

struct RoadSettings {
    std::filesystem::path dir; // the run's own directory
    RoadPorts ports;
    bool use_admin = false;
    // How long the primary waits on one callback into a client before it gives up on the
    // client; 0 leaves the gateway's own default.
    std::uint32_t callback_timeout_ms = 0;
    // The bytes the primary holds for one caller (all the traders of the host); 0 leaves the
    // gateway's own default.
    std::uint32_t caller_memory = 0;
    // The size of the gateways' data logs in MiB; 0 leaves the gateway's own default.
    std::uint32_t data_log_mib = 0;
    // Whether the traders' exchange codecs pass the exchange's market texts (credit limits,
    // notices, security and session status) on to their clients rather than keeping them.
    bool export_market_texts = false;
    // Whether the traders ask again for what lies in a gap below a client's Logon
    // (SendResendOnLogon); the Logon's own number then waits behind the gap.
    bool send_resend_on_logon = false;
    // How long a call of the host's traders to the primary may take; 0 leaves the
    // remote-object layer's own default.
    std::uint32_t call_timeout_ms = 0;
    // Every scheduler of kRoadTraders runs, each trader's orders taking connection 0.
    bool traders_on_zero = false;
    // The group both the broker and the administrator groups name, "group[domain]".
    std::string group;
    // This machine's short name, which the trader's label and the valid clients start with.
    std::string machine;
    RoadDatabase database;
};

// InboundLink's port of the road over `connection`.
std::uint16_t FixPort(const RoadSettings& s, int connection);

// The primary's key, the host's keys and the client settings that lead the trader and the
// test's own caller to the primary's socket.
std::string PrimaryRegistry(const RoadSettings& s);
// The standby's key: the primary's connection settings, no connection active, following the
// primary's replication port.
std::string StandbyRegistry(const RoadSettings& s);
// The standby's key once it is made the primary: its own data log, the primary's connection
// settings with connection 0 active, no standby link.
std::string PromotedStandbyRegistry(const RoadSettings& s);

// Writes `text` under the export format's header, readable by its owner only (it holds the
// exchange password).
void WriteRegistryFile(const std::filesystem::path& file, const std::string& text);

} // namespace mvr::road
