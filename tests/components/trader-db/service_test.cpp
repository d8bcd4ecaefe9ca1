// The database trader inside a real QSV_Service, beside InboundLink: QuickFIX logs on, sends
// an order and logs out, and the test plays the database's side of that FIX session with
// the rows of the sample schema (what the counterparty sends lands in the outbox; what the
// test puts into the inbox reaches the counterparty).
#include "interfaces/classes.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/support/background_process.h"
#include "tests/support/binaries.h"
#include "tests/support/free_port.h"
#include "tests/support/host_registry.h"
#include "tests/support/temp_dir_test.h"

#include "trading_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mvr::dbtrader::test {
namespace {

using mvr::test::BinaryDir;
using mvr::test::CallExport;

const std::u16string kTrader = u"Schedulers\\S1\\Trader";
const std::u16string kListener = u"Schedulers\\S1\\Listeners\\L1";
const std::u16string kProtocol = u"Schedulers\\S1\\Protocols\\FIX Protocol";

using mvr::test::FreePort;
constexpr auto& SetString = mvr::test::HostRegistry::SetString;
constexpr auto& SetNumber = mvr::test::HostRegistry::SetNumber;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One message the trader stored: its 35, 49, 34 and 11.
struct Stored {
    std::string type, sender, seq, order;
};

// Run with the host routing on the sender's thread (ZeroLatency 1) and from its queue (0).
class HostRunTest : public mvr::test::TempDirTest,
                    protected TradingServer,
                    public ::testing::WithParamInterface<DWORD> {
protected:
    static void SetUpTestSuite() { StartServer(); }
    static void TearDownTestSuite() { StopServer(); }

    void SetUp() override {
        if (!failure.empty())
            FAIL() << failure;
        if (!server)
            GTEST_SKIP() << skip;
        TempDirTest::SetUp();
        ::setenv("MVR_SEM_DIR", dir_.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        for (const char* library : {"libSpoolJournal.so", "libParcel.so", "libTagWire.so",
                                    "libInboundLink.so", "libDbTrader.so"})
            ASSERT_EQ(CallExport(library, "DllRegisterServer"), S_OK) << library;
        process::Options reg;
        reg.argv = {(BinaryDir() / "QSV_Service").string(), "-RegServer"};
        ASSERT_TRUE(process::Run(reg).ok());

        // OraTNS names a service of this file.
        const auto admin = Prepare(dir_);
        db_.Connect(admin);
        port_ = FreePort();
        Configure(admin);
    }
    void TearDown() override {
        service_.reset();
        ::unsetenv("PGSERVICEFILE");
        ::unsetenv("MVR_SEM_DIR");
        if (server)
            TempDirTest::TearDown();
    }

    void Configure(const db::ConnectParams& admin) {
        const std::u16string journal = u"Loggers\\" + FormatGuidW(classes::kSpoolJournal.clsid);
        SetString(journal, u"LoggerName", u"dbtrader");
        SetString(journal, u"LogDirectory", text::FromUtf8((dir_ / "logs").string()));
        SetNumber(journal, u"LogTraceFlag", 0);
        SetString(u"", u"Logger", FormatGuidW(classes::kSpoolJournal.clsid));
        SetString(u"", u"Parcel", FormatGuidW(classes::kParcel.clsid));
        SetNumber(u"Schedulers\\S1", u"Active", 1);
        SetNumber(u"Schedulers\\S1", u"Timeout", 100);
        SetNumber(u"Schedulers\\S1", u"MaxNumOfFailures", 3);
        SetNumber(u"Schedulers\\S1", u"ZeroLatency", GetParam());
        SetString(kProtocol, u"CLSID", FormatGuidW(classes::kFIX_Protocol.clsid));
        SetString(kProtocol, u"Version", u"FIX.4.4");

        SetString(kListener, u"CLSID", FormatGuidW(classes::kInboundLink.clsid));
        SetNumber(kListener, u"Timeout", 200);
        SetNumber(kListener, u"ClientPort", 0);
        SetString(kListener, u"ClientAddress", u"127.0.0.1");
        SetNumber(kListener, u"ThisPort", port_);
        SetString(kListener, u"ThisAddress", u"127.0.0.1");
        SetString(kListener, u"CompID", u"CLIENT1");
        SetString(kListener, u"SubID", u"DESK");
        SetString(kListener, u"Protocol", u"FIX Protocol");
        SetString(kListener, u"ListenerName", u"inbound");

        SetString(kTrader, u"CLSID", FormatGuidW(classes::kDbTrader.clsid));
        SetNumber(kTrader, u"Timeout", 100);
        SetString(kTrader, u"OraUserName", text::Widen(admin.user));
        SetString(kTrader, u"OraPassword", text::Widen(admin.password));
        SetString(kTrader, u"OraTNS", u"trading");
        SetString(kTrader, u"CompID", u"DBT");
        SetString(kTrader, u"SubID", u"DESK");
        SetString(kTrader, u"OraInitialize", u"SELECT db_init($1, $2)");
        SetString(kTrader, u"OraTerminate", u"SELECT db_term($1, $2)");
        SetString(kTrader, u"OraGetMessage", u"SELECT * FROM db_get($1) /* %d %d %d */");
        SetString(kTrader, u"OraPutMessage", u"SELECT * FROM db_put($1, $2, $3)");
        SetString(kTrader, u"OraKeepAlive", u"SELECT db_alive($1, $2, $3)");
        SetString(kTrader, u"Protocol", u"FIX Protocol");
        SetString(kTrader, u"TraderName", u"db trader");
    }

    std::vector<Stored> Outbox() {
        std::vector<Stored> stored;
        const auto rows = db_.Execute("SELECT coalesce(vals[array_position(ids, 35)], '')::bytea, "
                                      "coalesce(vals[array_position(ids, 49)], '')::bytea, "
                                      "coalesce(vals[array_position(ids, 34)], '')::bytea, "
                                      "coalesce(vals[array_position(ids, 11)], '')::bytea "
                                      "FROM outbox WHERE scheduler = 'S1' ORDER BY id",
                                      {});
        for (const auto& row : rows)
            stored.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or(""),
                              row[3].value_or("")});
        return stored;
    }
    // Waits until the outbox holds a message of `type` from the counterparty.
    bool StoredFromClient(const std::string& type) {
        return mvr::test::WaitFor([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const auto& s : Outbox())
                if (s.type == type && s.sender == "CLIENT1")
                    return true;
            return false;
        });
    }
    // Has the database's FIX session send a message from the trader to the counterparty;
    // '|' stands for SOH.
    void Answer(const std::string& type, const std::string& body) {
        server->Run("trading", "SELECT db_send('S1', 'DBT', 'CLIENT1', '" + type + "', replace('" +
                                   body + "', '|', chr(1)))");
    }
    // Starts QSV_Service and runs the counterparty in `mode` of fix_session_peer to its end,
    // playing the database's part: its Logon and its Logout answered, and `between` what
    // comes between them. The counterparty retries its connection until the trader has
    // started the listener, and every wait of its own is bounded.
    process::Result RunSession(const char* mode, const std::function<void()>& between) {
        service_.emplace(std::vector<std::string>{(BinaryDir() / "QSV_Service").string()},
                         dir_ / "service.txt");
        process::Result result;
        if (!service_->Started()) {
            ADD_FAILURE() << "QSV_Service did not start";
            return result;
        }
        std::jthread counterparty([&] {
            process::Options options;
            options.argv = {(BinaryDir() / "fix_session_peer").string(), mode,
                            std::to_string(port_), "CLIENT1", "DBT"};
            options.capture_output = true;
            options.capture_error = true;
            options.timeout = std::chrono::minutes(4);
            result = process::Run(options);
        });
        EXPECT_TRUE(StoredFromClient("A"));
        Answer("A", "98=0|108=30|141=Y|");
        between();
        if (StoredFromClient("5"))
            Answer("5", "");
        else
            ADD_FAILURE() << "no Logout stored";
        counterparty.join();
        return result;
    }
    // Stops the service as systemd would; it ends cleanly, with no component in error.
    void StopService() {
        service_->Signal(SIGTERM);
        EXPECT_EQ(service_->Wait(), 0);
        EXPECT_EQ(Events("error state"), 0u);
    }
    int Count(const std::string& sql) { return db::DecodeInt32(db_.Execute(sql, {}).front()[0]); }
    std::size_t Events(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& e : eventlog::ReadEntries(event_log_))
            n += Has(e.text, text);
        return n;
    }

    db::PgClient db_;
    std::uint16_t port_ = 0;
    std::optional<mvr::test::BackgroundProcess> service_;
};

TEST_P(HostRunTest, AFixSessionRunsThroughTheHostBetweenQuickFixAndTheDatabase) {
    const auto peer = RunSession("order", [&] {
        ASSERT_TRUE(StoredFromClient("D"));
        Answer("8", "37=DB-1|17=DBE-1|150=0|39=0|11=ORD-1|55=ALPHA|54=1|151=100|14=0|6=0|");
    });
    EXPECT_TRUE(peer.ok()) << peer.output << peer.error;
    for (const char* milestone : {"LOGON", "EXECUTION_REPORT ORD-1 0", "LOGOUT", "DONE"})
        EXPECT_TRUE(Has(peer.output, milestone)) << milestone << "\n" << peer.output;
    const auto stored = Outbox();
    ASSERT_EQ(stored.size(), 3u);
    const char* const types[] = {"A", "D", "5"};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].type, types[i]);
        EXPECT_EQ(stored[i].seq, std::to_string(i + 1));
    }
    EXPECT_EQ(stored[1].order, "ORD-1");
    EXPECT_EQ(Count("SELECT count(*)::int FROM inbox WHERE NOT taken"), 0);

    StopService();
    // Both database sessions were ended, once each.
    EXPECT_EQ(Count("SELECT count(*)::int FROM sessions WHERE scheduler = 'S1' AND event = 'end'"),
              2);
}

// The trader stores a client message of a kind nobody knows like any other and answers
// nothing itself: the database, whose session numbers what goes out, answers it with a
// session Reject, which the client takes as its engine checks it.
TEST_P(HostRunTest, TheDatabaseAnswersAMessageOfAnUnknownKindWithASessionReject) {
    const auto peer = RunSession("unknown", [] {});
    EXPECT_TRUE(peer.ok()) << peer.output << peer.error;
    const auto stored = Outbox();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].type, "ZZ");
    EXPECT_TRUE(Has(peer.output, "REJECT " + stored[1].seq + " ZZ 11")) << peer.output;
    EXPECT_TRUE(Has(peer.output, "LOGOUT")) << peer.output;
    StopService();
}

INSTANTIATE_TEST_SUITE_P(Routing, HostRunTest, ::testing::Values(DWORD{1}, DWORD{0}),
                         [](const auto& info) { return info.param ? "Direct" : "Queued"; });

} // namespace
} // namespace mvr::dbtrader::test
