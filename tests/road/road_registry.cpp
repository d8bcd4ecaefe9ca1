/*
 * Builds the text of a registry export file for one road run out of RoadSettings. RegText collects
 * sections and values in export syntax, and each helper appends one group of keys: the shared
 * gateway settings, the database connection sections, the replication link and the host's
 * schedulers. PrimaryRegistry, StandbyRegistry and PromotedStandbyRegistry combine these helpers
 * in a fixed order, with backup modes 1, 2 and 0. WriteRegistryFile puts the export header in
 * front of the text and writes it for its owner only. A key path may be opened more than once in
 * the text, as kGatewayKey is by GatewayCommon and again by BackupLink; each opening adds more
 * values under the same path.
 */
#include "tests/road/road_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace mvr::road {
namespace {

// Root keys: every gateway section hangs from the first, the host's schedulers and loggers from
// the second, and the client-side socket settings that PrimaryRegistry writes from the third.
constexpr std::string_view kGatewayKey = R"(HKEY_LOCAL_MACHINE\Software\ZARIX\KOV_Service)";
constexpr std::string_view kHostKey = R"(HKEY_LOCAL_MACHINE\Software\Zarix\QSV_Service)";
constexpr std::string_view kClientServers = R"(HKEY_LOCAL_MACHINE\Software\MVR\Rpc\Servers)";

// Class ids the host names its components by. Host writes the first two as its Logger and Parcel
// values, and Scheduler writes the other four as the CLSID values of the FIX protocol, the
// exchange codec, the listener and the trader.
constexpr std::string_view kSpoolJournal = "{72ED479C-81D2-4E6E-A589-369D713DA0F8}";
constexpr std::string_view kParcel = "{8D21B5F0-C5AB-4BE8-9082-EB6C17636E09}";
constexpr std::string_view kTagWire = "{76A541B6-5794-4CE0-B6E4-7A36BA78AFF7}";
constexpr std::string_view kExchangeCodec = "{F39BB396-2B27-411E-BFE2-32B49F2C3D56}";
constexpr std::string_view kInboundLink = "{BD7FCFB0-7668-4A71-B1EA-F31D1BC9A250}";
constexpr std::string_view kGatewayTrader = "{B6E65F39-4477-479D-B33E-E8F7ADF22F84}";

// Registry export text, one key after the other.
class RegText {
public:
    // Every later Text or Number lands under this path until the next Key, and the blank line
    // before it keeps the sections apart.
    RegText& Key(std::string_view path) {
        text_ += "\n[" + std::string(path) + "]\n";
        return *this;
    }
    // Only the value goes through Escaped; the name is written exactly as given.
    RegText& Text(std::string_view name, std::string_view value) {
        text_ += "\"" + std::string(name) + "\"=\"" + Escaped(value) + "\"\n";
        return *this;
    }
    // A dword is written as eight lowercase hex digits, so 5000 becomes dword:00001388. The
    // 16-byte buffer holds the eight digits and the terminator.
    RegText& Number(std::string_view name, std::uint32_t value) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08x", value);
        text_ += "\"" + std::string(name) + "\"=dword:" + digits + "\n";
        return *this;
    }
    const std::string& Str() const { return text_; }

private:
    // Puts a backslash before each backslash and each quote, so the value a"b\c is written as
    // a\"b\\c. Every other character is copied as it is.
    static std::string Escaped(std::string_view value) {
        std::string out;
        for (const char c : value) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += c;
        }
        return out;
    }
    std::string text_;
};

// Joins with one backslash: Sub(kGatewayKey, "Rpc") gives the gateway root followed by \Rpc.
std::string Sub(std::string_view key, std::string_view path) {
    return std::string(key) + "\\" + std::string(path);
}

std::string Path(const std::filesystem::path& p) {
    return p.string();
}

// Connections 1 and 2 through the exchange's database; their keys exist, empty, when the
// run has no database.
void DatabaseConnections(RegText& reg, const RoadSettings& s, bool active) {
    // Each section gets its key and a private subkey. With no database both keys still appear,
    // with no values under them.
    for (const std::string_view section : {"VORN", "TPZ"}) {
        reg.Key(Sub(kGatewayKey, section));
        if (s.database.active) {
            // `active` only sets the Active flag (0 for the standby); whether any values are
            // written at all depends on the database.
            reg.Number("Active", active ? 1 : 0)
                .Text("CommsLoginPassword", kRoadPassword)
                .Number("StoreControlMessages", 1)
                .Text("OracleTNS", s.database.service)
                .Text("OracleUser", s.database.user)
                .Text("OraclePswrd", s.database.password)
                .Text("OraclePrefix", "")
                .Text("CredentialKeyFile", Path(s.database.key_file))
                // Said outright, so the gateway has no missing setting to report.
                .Text("Heartbeat", "XOWV")
                .Text("TPZID", "");
        }
        reg.Key(Sub(kGatewayKey, std::string(section) + "\\private"));
        if (s.database.active)
            reg.Number("AutoConnect", 1)
                .Number("MaxOutstandingMessages", 9)
                .Number("SendTimeout", 5000);
    }
}

// What both gateways share: the firm, the groups, the valid clients and the connection
// sections. Only the primary's connection 0 is active.
void GatewayCommon(RegText& reg, const RoadSettings& s, const std::string& name, bool active) {
    // With machine "box" this gives "box:1;box_Road:2;box_Road1:3;box_Road2:4": the bare machine
    // takes 1, and the i-th scheduler takes i + 2.
    std::string valid = s.machine + ":1";
    for (std::size_t i = 0; i < std::size(kRoadTraders); ++i)
        valid += ";" + s.machine + "_" + kRoadTraders[i].scheduler + ":" + std::to_string(i + 2);
    // LogDirectory ends in a slash, so the gateway's log files go inside the gateway's own folder
    // under the run directory.
    reg.Key(kGatewayKey)
        .Text("LogDirectory", Path(s.dir / name) + "/")
        .Number("FirmID", kRoadFirm)
        .Number("ServerID", 3)
        .Text("ValidClients", valid)
        .Text("BrokerGroup", s.group)
        .Text("AdminGroup", s.group);
    // Optional values are written only when they are nonzero; otherwise the gateway keeps its own
    // default.
    if (s.data_log_mib != 0)
        reg.Number("DataLogSize", s.data_log_mib);
    // Each gateway gets its own socket, named after it. PrimaryRegistry's client keys point to
    // these same paths.
    reg.Key(Sub(kGatewayKey, "Rpc")).Text("SocketPath", Path(s.dir / (name + ".sock")));
    // CallTimeout and CallerMemory land under the Rpc key because it is the last key opened.
    if (s.callback_timeout_ms != 0)
        reg.Number("CallTimeout", s.callback_timeout_ms);
    if (s.caller_memory != 0)
        reg.Number("CallerMemory", s.caller_memory);
    // Connection 0 over TCP. Its remote control port comes from settings, so it is only right once
    // StartExchange has filled it in.
    reg.Key(Sub(kGatewayKey, "CTCI"))
        .Number("Active", active ? 1 : 0)
        .Text("CommsLoginPassword", kRoadPassword)
        .Number("StoreControlMessages", 1)
        .Text("LocalIPAddress", "127.0.0.1")
        .Text("LocalDataPortNumber", std::to_string(s.ports.gateway_data))
        .Text("LocalControlPortNumber", std::to_string(s.ports.gateway_control))
        .Text("RemoteIPAddress", "127.0.0.1")
        .Text("RemoteHostname", "")
        .Text("RemoteControlPortNumber", std::to_string(s.ports.exchange_control));
    // Flow limits wide enough never to hold a closed loop of orders back.
    reg.Key(Sub(kGatewayKey, R"(CTCI\private)"))
        .Number("AutoConnect", 1)
        .Number("MaxOutstandingMessages", 9)
        .Number("SendTimeout", 5000);
    DatabaseConnections(reg, s, active);
}

// Both ends of the replication link: the primary serves the standby's address only.
void BackupLink(RegText& reg, const RoadSettings& s, int mode) {
    // This reopens the gateway root to add the mode: 1 from PrimaryRegistry, 2 from
    // StandbyRegistry and 0 from PromotedStandbyRegistry.
    reg.Key(kGatewayKey).Number("BackupServerMode", static_cast<std::uint32_t>(mode));
    reg.Key(Sub(kGatewayKey, "Private"))
        .Text("BackupServerAddress", "127.0.0.1")
        .Number("BackupServerPort", s.ports.backup)
        .Text("BackupClientAddress", "127.0.0.1")
        .Number("BackupClientPort", 0)
        .Number("BackupTimeout", 20000)
        .Number("BackupServerTimeout", 5000)
        // A standby whose primary went away tries again every second.
        .Number("BackupClientTimeout", 1000);
}

// One scheduler: a listener for its FIX client and a gateway trader on its connection.
void Scheduler(RegText& reg, const RoadSettings& s, const RoadTrader& t) {
    // Each scheduler's keys sit under the host's Schedulers key, named after the scheduler.
    const std::string scheduler = Sub(kHostKey, std::string("Schedulers\\") + t.scheduler);
    reg.Key(scheduler)
        .Number("Active", 1)
        .Number("Timeout", 100)
        .Number("MaxNumOfFailures", 3)
        .Number("StopTimeout", 5000);
    reg.Key(scheduler + R"(\Protocols\FIX Protocol)")
        .Text("CLSID", kTagWire)
        .Text("Version", "FIX.4.4");
    // The trader turns orders into the exchange's texts with the exchange codec.
    reg.Key(scheduler + R"(\Protocols\MVR5 Protocol)")
        .Text("CLSID", kExchangeCodec)
        .Text("DefaultValues", "");
    // These values land under the MVR5 Protocol key, the last key opened.
    if (s.export_market_texts)
        reg.Number("ExportCX", 1).Text("ExportedCX", "*").Text("ExportedVenues", "*");
    // The listener's port depends on the trader's connection through FixPort, and it serves only
    // the trader's client CompID.
    reg.Key(scheduler + R"(\Listeners\L1)")
        .Text("CLSID", kInboundLink)
        .Number("Timeout", 200)
        .Number("ClientPort", 0)
        .Text("ClientAddress", "127.0.0.1")
        .Number("ThisPort", FixPort(s, t.connection))
        .Text("ThisAddress", "127.0.0.1")
        .Text("CompID", t.client)
        .Text("SubID", "DESK")
        .Text("Protocol", "FIX Protocol")
        .Text("ListenerName", "inbound");
    // With traders_on_zero every trader is sent to connection 0; otherwise each uses its own. The
    // trader names come out as "road", "road1" and "road2".
    reg.Key(scheduler + R"(\Trader)")
        .Text("CLSID", kGatewayTrader)
        .Number("Timeout", 100)
        .Text("KOV_Server", "primary")
        .Number("DefaultMVR5ConnectionID",
                static_cast<std::uint32_t>(s.traders_on_zero ? 0 : t.connection))
        .Number("UseAdmin", s.use_admin ? 1 : 0)
        .Text("CompID", kRoadTrader)
        .Text("SubID", "GW")
        .Text("RemoteCompID", t.client)
        .Text("RemoteSubID", "DESK")
        .Text("LogDirectory", Path(s.dir / "trader"))
        .Text("Protocol", "MVR5 Protocol")
        .Text("TraderName",
              t.connection == 0 ? std::string("road") : "road" + std::to_string(t.connection));
    // This lands under the Trader key, so each scheduler's trader gets the setting.
    if (s.send_resend_on_logon)
        reg.Number("SendResendOnLogon", 1);
}

void Host(RegText& reg, const RoadSettings& s) {
    // The logger and parcel class ids named here are the ones whose settings Host writes under
    // Loggers and in the schedulers.
    reg.Key(kHostKey).Text("Logger", kSpoolJournal).Text("Parcel", kParcel);
    reg.Key(Sub(kHostKey, std::string("Loggers\\") + std::string(kSpoolJournal)))
        .Text("LoggerName", "road")
        .Text("LogDirectory", Path(s.dir / "host"))
        .Number("LogTraceFlag", 0);
    for (const auto& trader : kRoadTraders) {
        // The connection 0 scheduler is always written. The other two are written only when a
        // database backs connections 1 and 2, or when all traders go to connection 0.
        if (trader.connection == 0 || s.database.active || s.traders_on_zero)
            Scheduler(reg, s, trader);
    }
}

} // namespace

std::uint16_t FixPort(const RoadSettings& s, int connection) {
    // Expects a connection from 0 to 2: 0 maps to ports.fix, and 1 and 2 map to fix_db[0] and
    // fix_db[1].
    return connection == 0 ? s.ports.fix : s.ports.fix_db[connection - 1];
}

// Holds the gateway settings with connection 0 active, the host's schedulers, and the client keys
// for both gateway sockets. CallTimeout lands under the primary's client key because that key is
// open when it is written.
std::string PrimaryRegistry(const RoadSettings& s) {
    RegText reg;
    GatewayCommon(reg, s, "primary", true);
    BackupLink(reg, s, 1);
    Host(reg, s);
    reg.Key(Sub(kClientServers, "primary")).Text("SocketPath", Path(s.dir / "primary.sock"));
    if (s.call_timeout_ms != 0)
        reg.Number("CallTimeout", s.call_timeout_ms);
    reg.Key(Sub(kClientServers, "standby")).Text("SocketPath", Path(s.dir / "standby.sock"));
    return reg.Str();
}

// Has no host keys and no client keys, and no connection is marked active.
std::string StandbyRegistry(const RoadSettings& s) {
    RegText reg;
    GatewayCommon(reg, s, "standby", false);
    BackupLink(reg, s, 2);
    return reg.Str();
}

// The same settings as the standby, but with its connections active and backup mode 0.
std::string PromotedStandbyRegistry(const RoadSettings& s) {
    RegText reg;
    GatewayCommon(reg, s, "standby", true);
    BackupLink(reg, s, 0);
    return reg.Str();
}

void WriteRegistryFile(const std::filesystem::path& file, const std::string& text) {
    // The 0600 mode applies only when the file is created. O_TRUNC replaces the contents of a file
    // that already exists.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string());
    const std::string all = "Windows Registry Editor Version 5.00\n" + text;
    std::size_t done = 0;
    // Loops because write may store only part of the buffer. Any write that returns zero or an
    // error closes the file and throws.
    while (done < all.size()) {
        const ssize_t n = ::write(fd, all.data() + done, all.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace mvr::road
