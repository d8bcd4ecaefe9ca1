// KOV_Oracle loaded by class id, opened by the real session protocol as its sink, against
// a real PostgreSQL server holding the exchange procedures and a relay that plays the
// exchange's session: connections 1 and 2 log in, synchronise and exchange orders and
// replies, through a bare session and through the gateway's connections.
#include "gateway/session/connection_kinds.h"
#include "gateway/session/ctci_protocol.h"
#include "interfaces/classes.h"
#include "platform/registry/registry.h"
#include "platform/text/convert.h"
#include "tests/gateway/session/connection_fakes.h"
#include "tests/peers/exchange-db/exchange_relay.h"
#include "tests/peers/exchange-db/pg_test_server.h"
#include "tests/support/temp_dir.h"
#include "transports/db/credential.h"
#include "worker_owner.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace omct_test {
namespace {

using mvr4::server::CTCI_Protocol;
using mvr4::server::SessionServices;
namespace fs = std::filesystem;

// Written as FirmID in the registry and given to the relay, so both sides use one firm.
constexpr std::uint32_t kFirm = 4321;
// The password the role is created with in Prepare, where its quote is doubled for SQL. It is
// stored sealed as OraclePswrd.
constexpr const char* kLogonPassword = "kov pw'1";

// Runs one PostgreSQL server per suite. For each test it writes a service file and a key file,
// registers the transport, and fills the KOV_Service registry tree with sealed credentials for
// VORN and TPZ. It also starts the relay that plays the exchange's session.
class OmctServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = exchange_db::StartSuiteServer(&Prepare, skip_, failure_);
    }
    // Only the public procedures are created; the registry prefix "public." selects them.
    static void Prepare(exchange_db::PgTestServer& server) {
        server.Run("postgres", std::string("CREATE ROLE kov LOGIN PASSWORD 'kov pw''1'"));
        server.Run("postgres", "CREATE DATABASE exchange");
        server.RunScript("exchange", MVR_EXCHANGE_PROCEDURES);
        server.Run("exchange", "GRANT ALL ON ALL TABLES IN SCHEMA public TO kov");
        server.Run("exchange", "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO kov");
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!failure_.empty())
            FAIL() << failure_;
        if (!server_)
            GTEST_SKIP() << skip_;
        temp_.emplace("omct-server", mvr::test::TempEnv::Registry);
        dir_ = temp_->Path();
        // OracleTNS names a service of this file, as a TNS alias names a database.
        {
            std::ofstream(dir_ / "pg_service.conf")
                << "[exchange]\nhost=" << server_->Directory().string() << "\ndbname=exchange\n";
        }
        ::setenv("PGSERVICEFILE", (dir_ / "pg_service.conf").c_str(), 1);
        // The key file is made owner-only before Load, which refuses files others can read.
        const std::string key_path = (dir_ / "omct.key").string();
        {
            std::ofstream(key_path)
                << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
        }
        ::chmod(key_path.c_str(), 0600);
        // This key only seals the values written below; the transport reads the same file through
        // CredentialKeyFile.
        mvr4::server::orcl::CredentialKey key;
        std::string why;
        ASSERT_TRUE(key.Load(key_path, why)) << why;

        RegisterTransport();
        root_.reset(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ZARIX\\KOV_Service"));
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"FirmID", kFirm), ERROR_SUCCESS);
        ASSERT_EQ(mvr::registry::SetDWORDValue(root_.get(), u"ServerID", 3), ERROR_SUCCESS);
        // Both sections get the same settings and an empty "private" subkey, whose handle is
        // closed at once.
        for (const char16_t* section : {u"VORN", u"TPZ"}) {
            const mvr::registry::UniqueKey s(CreateKey(root_.get(), section));
            mvr::registry::UniqueKey(CreateKey(s.get(), u"private"));
            const auto set = [&](const char16_t* name, const std::string& value) {
                ASSERT_EQ(mvr::registry::SetStringValue(s.get(), name, mvr::text::Widen(value)),
                          ERROR_SUCCESS);
            };
            set(u"CommsLoginPassword", "login1");
            set(u"OracleTNS", "exchange");
            set(u"OracleUser", mvr4::server::orcl::SealCredential("kov", key));
            set(u"OraclePswrd", mvr4::server::orcl::SealCredential(kLogonPassword, key));
            set(u"OraclePrefix", "public.");
            set(u"CredentialKeyFile", key_path);
        }
        // The relay uses a superuser connection to the exchange database and the same firm as the
        // registry.
        relay_ =
            std::make_unique<exchange_db::ExchangeRelay>(server_->Superuser("exchange"), kFirm);
    }

    // Sessions are released first, then the relay, the registry key and the temporary directory.
    void TearDown() override {
        for (auto& p : protocols_)
            p.reset();
        relay_.reset();
        root_.reset();
        temp_.reset();
    }

    void RegisterTransport() {
        const auto path = fs::read_symlink("/proc/self/exe").parent_path() / "libKOV_Oracle.so";
        void* library = ::dlopen(path.c_str(), RTLD_NOW); // kept loaded, as components are
        ASSERT_NE(library, nullptr) << ::dlerror();
        const auto register_server =
            reinterpret_cast<DllRegisterServerFn>(::dlsym(library, "DllRegisterServer"));
        ASSERT_NE(register_server, nullptr);
        ASSERT_EQ(register_server(), S_OK);
    }
    // Returns null after a recorded failure. Callers wrap the handle in UniqueKey.
    static HKEY CreateKey(HKEY parent, const char16_t* name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    // A session of connection `cid` whose transport is KOV_Oracle, created by class id.
    CTCI_Protocol& Session(std::uint8_t cid) {
        // Reports go to the shared reports_; stopping the service does nothing here.
        SessionServices services;
        services.reporter = reports_;
        services.stop_service = [] {};
        // The protocol creates its transport from the OMCT class id and reads its settings under
        // root_. owners_[cid] receives what it delivers; index 0 is unused.
        protocols_[cid] = std::make_unique<CTCI_Protocol>(cid, mvr::classes::kOMCT.clsid,
                                                          root_.get(), owners_[cid], services);
        EXPECT_EQ(protocols_[cid]->Initialize(nullptr), S_OK);
        return *protocols_[cid];
    }
    // Checks every 10 ms, up to 3000 times, about 30 seconds in all.
    static bool WaitUntil(const std::function<bool()>& pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static inline std::unique_ptr<exchange_db::PgTestServer> server_;
    static inline std::string skip_;
    static inline std::string failure_;
    std::optional<mvr::test::TempDir> temp_;
    fs::path dir_;
    mvr::registry::UniqueKey root_;
    std::unique_ptr<exchange_db::ExchangeRelay> relay_;
    std::shared_ptr<KeptReports> reports_ = std::make_shared<KeptReports>();
    WorkerOwner owners_[3];
    std::unique_ptr<CTCI_Protocol> protocols_[3];
};

// The orders both tests send: long enough that connection 2's lengths need two base-32
// digits, and with bytes the mapping changes. `tag` tells apart the orders of two
// connections whose replies reach one client book.
std::vector<std::u16string> Orders(std::u16string_view tag = {}) {
    // The first order is 24 characters plus 40 x, 64 in all. The third carries the characters the
    // reply mapping rewrites.
    std::vector<std::u16string> orders{u"MBfirst order of the day" + std::u16string(40, u'x'),
                                       u"MBsecond", u"MBthird \u00a1\u00a2 with mapped bytes"};
    for (auto& order : orders) {
        // The tag goes right after the two-character code, and each order is padded with spaces to
        // at least 30 characters. For example, "MBsecond" with tag "c1 " becomes "MBc1 second"
        // plus 19 spaces.
        order.insert(2, tag);
        order.resize(std::max<std::size_t>(order.size(), 30), u' ');
    }
    return orders;
}

// The relay answers with the order's text after its code; 161 and 162 went out as 181
// and 182, and 182 came back as 162.
std::string ExpectedReply(const std::string& sent) {
    // The reply puts RP in place of the code. Only byte 182 is turned back into 162; 181 stays as
    // sent.
    std::string expected = "RP" + sent.substr(2);
    for (auto& c : expected) {
        if (static_cast<unsigned char>(c) == 182)
            c = static_cast<char>(162);
    }
    return expected;
}

// Each connection's session opens its transport and must become usable before any order goes out.
// Three orders per connection, all of type 'A', must then reach the relay and come back as
// replies.
TEST_F(OmctServerTest, ConnectionsOneAndTwoLogInSynchroniseAndExchangeOrders) {
    for (const std::uint8_t cid : {1, 2}) {
        SCOPED_TRACE(int{cid});
        auto& session = Session(cid);
        ASSERT_EQ(session.OpenTransport(30000), S_OK) << reports_->All();
        ASSERT_TRUE(WaitUntil([&] { return session.IsSessionUsable(); }))
            << reports_->All() << relay_->LastError();
    }
    const auto orders = Orders();
    for (const std::uint8_t cid : {1, 2}) {
        for (auto order : orders) {
            std::uint32_t sequence = 0;
            std::uint64_t sent_at = 0;
            ASSERT_EQ(protocols_[cid]->SendCTCIMessage('A', order, 0, sequence, sent_at), S_OK)
                << reports_->All();
        }
    }
    for (const int cid : {1, 2}) {
        SCOPED_TRACE(cid);
        ASSERT_TRUE(relay_->WaitFor(cid, [&](const exchange_db::RelayConnection& c) {
            return c.frames.size() >= orders.size();
        })) << relay_->LastError();
        // Replies are counted at the session's owner, apart from the frames the relay saw.
        ASSERT_TRUE(owners_[cid].WaitForReceived(orders.size())) << reports_->All();
        const auto seen = relay_->Connection(cid);
        EXPECT_TRUE(seen.bad_rows.empty());
        EXPECT_EQ(seen.control_codes.front(), "407");
        ASSERT_EQ(seen.frames.size(), orders.size());
        const auto received = owners_[cid].Received();
        for (std::size_t i = 0; i < orders.size(); ++i) {
            // Sequences start at 1 on each connection, both in the frames and in the replies.
            EXPECT_EQ(seen.frames[i].sequence, i + 1);
            EXPECT_EQ(received[i].sequence, i + 1);
            EXPECT_EQ(received[i].text, ExpectedReply(seen.frames[i].payload));
        }
        // The third order's payload holds 181 and 182 where 161 and 162 were written.
        EXPECT_NE(seen.frames[2].payload.find("\xB5\xB6"), std::string::npos);
        EXPECT_TRUE(owners_[cid].NetErrors().empty());
    }
}

// VORN_Connection and TPZ_Connection on the system clock, sharing one data log as in the
// gateway, with a client book that keeps what it is told.
class OmctConnectionTest : public OmctServerTest {
protected:
    // Returns early when the base setup skipped or failed, so nothing is built on a missing server
    // or registry.
    void SetUp() override {
        OmctServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // One data log of 1 << 20 (1048576) and one store serve both connections: VORN_Connection
        // at index 1 and TPZ_Connection at 2.
        log_ = std::make_shared<mvr4::server::DataLog>((dir_ / "data.log").string(), 1 << 20);
        store_ = std::make_shared<mvr4::server::GatewayStore>(log_);
        connections_[1] =
            std::make_unique<mvr4::server::VORN_Connection>(store_, root_.get(), Services());
        connections_[2] =
            std::make_unique<mvr4::server::TPZ_Connection>(store_, root_.get(), Services());
    }
    // Each connection is terminated before it is released, and both before the base teardown
    // removes the relay, the registry and the directory.
    void TearDown() override {
        for (auto& c : connections_) {
            if (c)
                c->Terminate();
            c.reset();
        }
        OmctServerTest::TearDown();
    }

    mvr4::server::GatewayConnectionServices Services() {
        mvr4::server::GatewayConnectionServices services;
        services.session.reporter = reports_;
        services.session.stop_service = [] {};
        // The lambda holds its own copy of book_, so the weak pointer it hands out stays valid
        // while the lambda lives.
        services.client_book = [book = book_] {
            return std::weak_ptr<mvr4::server::IClientBook>(book);
        };
        return services;
    }

    // Keeps texts starting with RP that appear once among this connection's expected replies. The
    // c1 and c2 tags make the two connections' replies differ, so each reply counts for one
    // connection only.
    std::vector<connection_test::BrokerCall> RepliesOf(std::uint8_t cid) const {
        std::vector<connection_test::BrokerCall> out;
        for (auto& call : book_->Brokers()) {
            if (call.text.starts_with("RP") && std::ranges::count(sent_by_[cid], call.text) == 1)
                out.push_back(call);
        }
        return out;
    }

    std::shared_ptr<connection_test::FakeClientBook> book_ =
        std::make_shared<connection_test::FakeClientBook>();
    std::shared_ptr<mvr4::server::DataLog> log_;
    std::shared_ptr<mvr4::server::GatewayStore> store_;
    std::unique_ptr<mvr4::server::GatewayConnection> connections_[3];
    std::vector<std::string> stamped_[3]; // the orders as each connection sent them
    std::vector<std::string> sent_by_[3]; // the replies each connection should get
};

TEST_F(OmctConnectionTest, ConnectionsOneAndTwoLogInSynchroniseAndExchangeOrders) {
    for (const int cid : {1, 2}) {
        SCOPED_TRACE(cid);
        auto& connection = *connections_[cid];
        ASSERT_EQ(connection.Initialize(), S_OK) << reports_->All();
        // Connect(-1, nullptr) starts the connection; readiness is then awaited through
        // IsConnectionOK.
        ASSERT_EQ(connection.Connect(-1, nullptr), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return connection.IsConnectionOK() == S_OK; }))
            << reports_->All() << relay_->LastError();
    }
    const auto orders = Orders();
    for (const int cid : {1, 2}) {
        const auto tagged = Orders(cid == 1 ? u"c1 " : u"c2 ");
        for (std::size_t i = 0; i < orders.size(); ++i) {
            auto text = tagged[i];
            std::uint32_t message_id = 0;
            std::uint32_t sequence = 0;
            std::uint64_t sent_at = 0;
            // The type byte is 'A' + i, so the three orders go out as A, B and C.
            ASSERT_EQ(connections_[cid]->SendCTCIMessage(static_cast<std::uint8_t>('A' + i), text,
                                                         0, message_id, sequence, sent_at),
                      S_OK)
                << reports_->All();
            EXPECT_EQ(sequence, i + 1);
            EXPECT_NE(message_id, 0xFFFFFFFFu); // stored
            // text is read after the send, so stamped_ holds the order as the connection left it,
            // the form the data log must hold.
            stamped_[cid].push_back(mvr::text::Narrow(text));
        }
    }
    for (const int cid : {1, 2}) {
        SCOPED_TRACE(cid);
        ASSERT_TRUE(relay_->WaitFor(cid, [&](const exchange_db::RelayConnection& c) {
            return c.frames.size() >= orders.size();
        })) << relay_->LastError();
        const auto seen = relay_->Connection(cid);
        EXPECT_TRUE(seen.bad_rows.empty());
        EXPECT_EQ(seen.control_codes.front(), "407");
        ASSERT_EQ(seen.frames.size(), orders.size());
        for (std::size_t i = 0; i < orders.size(); ++i) {
            EXPECT_EQ(seen.frames[i].sequence, i + 1);
            // The reply each connection should get is derived from the payload the relay received,
            // mapping included.
            sent_by_[cid].push_back(ExpectedReply(seen.frames[i].payload));
        }
        EXPECT_NE(seen.frames[2].payload.find("\xB5\xB6"), std::string::npos);
    }
    for (const std::uint8_t cid : {1, 2}) {
        SCOPED_TRACE(int{cid});
        // Replies come back through the one client book both connections share.
        ASSERT_TRUE(WaitUntil([&] { return RepliesOf(cid).size() >= orders.size(); }))
            << reports_->All();
        const auto replies = RepliesOf(cid);
        ASSERT_EQ(replies.size(), orders.size());
        for (std::size_t i = 0; i < orders.size(); ++i) {
            EXPECT_EQ(replies[i].text, sent_by_[cid][i]); // in the order sent
            EXPECT_EQ(replies[i].reference, i + 1);       // the exchange's sequence
        }
        // Each order as stamped and its reply are in the data log under this connection.
        std::vector<std::string> logged;
        // The data log is shared, so records are filtered by connection.
        for (const auto& record : *log_) {
            if (record.ConnectionId() == cid)
                logged.push_back(record.Text());
        }
        for (std::size_t i = 0; i < orders.size(); ++i) {
            // Each stamped order and each reply must appear exactly once for this connection.
            EXPECT_EQ(std::ranges::count(logged, stamped_[cid][i]), 1) << i;
            EXPECT_EQ(std::ranges::count(logged, sent_by_[cid][i]), 1) << i;
        }
    }
    EXPECT_TRUE(book_->Errors().empty());
}

} // namespace
} // namespace omct_test
