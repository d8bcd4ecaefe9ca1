// KOV_Oracle loaded by class id against a real PostgreSQL server whose procedures misbehave
// as an exchange's side may: rows it cannot take (NULL, too long, more than a poll may
// take) are set aside and named while the rest arrive, and never come again; a procedure the
// gateway may not run is named as the cause of the failure.
#include "fake_sink.h"
#include "interfaces/classes.h"
#include "interfaces/mct.h"
#include "interfaces/mct_results.h"
#include "platform/com/activation.h"
#include "platform/text/convert.h"
#include "tests/peers/exchange-db/pg_test_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace omct_test {
namespace {

namespace fs = std::filesystem;

// Two schemas of procedures over the exchange's own: "odd" polls its own table, without the
// 256-row limit and with NULLs kept; "shut" keeps the put procedure from the gateway.
constexpr const char* kOddProcedures[] = {
    R"SQL(CREATE SCHEMA odd)SQL",
    R"SQL(CREATE TABLE odd.outbox (id bigserial PRIMARY KEY, cid integer NOT NULL, msg bytea))SQL",
    R"SQL(CREATE PROCEDURE odd.init_session_sp(con_id integer) LANGUAGE plpgsql AS $$
    BEGIN CALL public.init_session_sp(con_id); END $$)SQL",
    R"SQL(CREATE PROCEDURE odd.put_ctci_messages_sp(con_id integer, msgs bytea[]) LANGUAGE plpgsql AS $$
    BEGIN CALL public.put_ctci_messages_sp(con_id, msgs); END $$)SQL",
    R"SQL(CREATE PROCEDURE odd.get_ctci_messages_sp(con_id integer, OUT msgs bytea[])
    LANGUAGE plpgsql AS $$ BEGIN
    WITH taken AS (DELETE FROM odd.outbox WHERE cid = con_id RETURNING id, msg)
    SELECT coalesce(array_agg(msg ORDER BY id), '{}') INTO msgs FROM taken;
    END $$)SQL",
    R"SQL(GRANT USAGE ON SCHEMA odd TO kov)SQL",
    R"SQL(GRANT ALL ON ALL TABLES IN SCHEMA odd TO kov)SQL",
    R"SQL(GRANT ALL ON ALL SEQUENCES IN SCHEMA odd TO kov)SQL",
    R"SQL(CREATE SCHEMA shut)SQL",
    R"SQL(CREATE PROCEDURE shut.init_session_sp(con_id integer) LANGUAGE plpgsql AS $$
    BEGIN CALL public.init_session_sp(con_id); END $$)SQL",
    R"SQL(CREATE PROCEDURE shut.put_ctci_messages_sp(con_id integer, msgs bytea[]) LANGUAGE plpgsql AS $$
    BEGIN CALL public.put_ctci_messages_sp(con_id, msgs); END $$)SQL",
    R"SQL(REVOKE EXECUTE ON PROCEDURE shut.put_ctci_messages_sp(integer, bytea[]) FROM PUBLIC)SQL",
    R"SQL(CREATE PROCEDURE shut.get_ctci_messages_sp(con_id integer, OUT msgs bytea[])
    LANGUAGE plpgsql AS $$ BEGIN CALL public.get_ctci_messages_sp(con_id, msgs); END $$)SQL",
    R"SQL(GRANT USAGE ON SCHEMA shut TO kov)SQL",
};

// Starts one PostgreSQL server per suite. For each test it points libpq at that server and
// registers libKOV_Oracle.so, and Open creates the transport by class id.
class OmctRowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = exchange_db::StartSuiteServer(
            [](exchange_db::PgTestServer& server) {
                // The doubled quote is SQL escaping, so the role's password equals the OraclePswrd
                // setting given in SetUp.
                server.Run("postgres", "CREATE ROLE kov LOGIN PASSWORD 'kov pw''1'");
                server.Run("postgres", "CREATE DATABASE exchange");
                server.RunScript("exchange", MVR_EXCHANGE_PROCEDURES);
                server.Run("exchange", "GRANT ALL ON ALL TABLES IN SCHEMA public TO kov");
                server.Run("exchange", "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO kov");
                // The odd and shut schemas come after the public procedures, which their own
                // procedures call.
                for (const char* statement : kOddProcedures)
                    server.Run("exchange", statement);
            },
            skip_, failure_);
    }
    static void TearDownTestSuite() { server_.reset(); }

    // A recorded suite failure fails every test; a missing server skips them with skip_'s reason.
    void SetUp() override {
        if (!failure_.empty())
            FAIL() << failure_;
        if (!server_)
            GTEST_SKIP() << skip_;
        temp_.emplace("omct-rows", mvr::test::TempEnv::Registry);
        {
            // The service file names the server's directory as host, and PGSERVICEFILE makes libpq
            // resolve OracleTNS "exchange" through this file.
            std::ofstream(temp_->Path() / "pg_service.conf")
                << "[exchange]\nhost=" << server_->Directory().string() << "\ndbname=exchange\n";
        }
        ::setenv("PGSERVICEFILE", (temp_->Path() / "pg_service.conf").c_str(), 1);
        // The library is looked up next to the test executable and never closed. DllRegisterServer
        // makes its class id known to CoCreateInstance.
        const auto path = fs::read_symlink("/proc/self/exe").parent_path() / "libKOV_Oracle.so";
        void* library = ::dlopen(path.c_str(), RTLD_NOW); // kept loaded, as components are
        ASSERT_NE(library, nullptr) << ::dlerror();
        const auto register_server =
            reinterpret_cast<DllRegisterServerFn>(::dlsym(library, "DllRegisterServer"));
        ASSERT_NE(register_server, nullptr);
        ASSERT_EQ(register_server(), S_OK);
        sink_->settings = {{u"OracleTNS", u"exchange"},
                           {u"OracleUser", u"kov"},
                           {u"OraclePswrd", u"kov pw'1"},
                           {u"Heartbeat", u""}};
    }
    // Closes the connection before the last reference goes, then removes the temporary
    // environment.
    void TearDown() override {
        if (transport_)
            transport_->CloseConnection();
        transport_.Reset();
        temp_.reset();
    }

    // KOV_Oracle on connection 1 with the procedures of `schema`.
    HRESULT Open(const std::u16string& schema) {
        // With the schema as prefix, the statements call, for example, odd.get_ctci_messages_sp.
        sink_->settings[u"OraclePrefix"] = schema + u".";
        EXPECT_EQ(CoCreateInstance(mvr::classes::kOMCT.clsid, nullptr, CLSCTX_ALL, IMCT::iid,
                                   transport_.PutVoid()),
                  S_OK);
        // A failed creation has already been recorded by the expectation above.
        if (!transport_)
            return E_FAIL;
        // The timeout is set before the open, at 200.
        transport_->put_Timeout(200); // heartbeats come quickly
        return transport_->OpenConnection(1, static_cast<IMCTService*>(sink_.Get()), 1000);
    }
    // Rows the exchange's side writes for connection 1 in one statement: SQL expressions of
    // bytea values, so a poll takes all of them or none.
    static void Write(const std::vector<std::string>& values) {
        // Builds one VALUES list, e.g. {a, b} gives "(1, a), (1, b)". All rows go in one INSERT,
        // so one poll sees them together.
        std::string list;
        for (const auto& value : values)
            list += (list.empty() ? "(1, " : ", (1, ") + value + ")";
        server_->Run("exchange", "INSERT INTO odd.outbox (cid, msg) VALUES " + list);
    }
    // Row("Dfirst") gives 'Dfirst'::bytea.
    static std::string Row(const std::string& text) { return "'" + text + "'::bytea"; }

    // Rows are written with a leading D that the tests do not expect back, so "Dfirst" is expected
    // as "first".
    std::vector<std::u16string> Delivered() const {
        std::vector<std::u16string> out;
        for (const auto& c : sink_->Calls("data"))
            out.push_back(c.text.substr(0, c.text.size() - 1)); // without the NUL
        return out;
    }
    // Texts of the trace reports made with the given result.
    std::vector<std::string> FailingTraces(HRESULT hr) const {
        std::vector<std::string> out;
        for (const auto& t : sink_->Calls("trace")) {
            if (t.hr == hr)
                out.push_back(mvr::text::Narrow(t.text));
        }
        return out;
    }

    // Shared by the whole suite. skip_ and failure_ receive StartSuiteServer's reasons for
    // skipping or failing, which SetUp reports.
    static inline std::unique_ptr<exchange_db::PgTestServer> server_;
    static inline std::string skip_;
    static inline std::string failure_;
    std::optional<mvr::test::TempDir> temp_;
    mvr::ComPtr<FakeSink> sink_ = FakeSink::Create();
    mvr::ComPtr<IMCT> transport_;
};

// Of the first four rows, the 40000-byte one (D plus 39999 x) and the NULL are set aside, leaving
// 2 deliveries. Of 300 more, 256 arrive and 44 are reported. The last row shows that polling goes
// on.
TEST_F(OmctRowsTest, BadRowsAreSetAsideAndNamedWhileTheGoodOnesArrive) {
    ASSERT_EQ(Open(u"odd"), S_OK) << sink_->Traces();
    Write({Row("Dfirst"), "('D' || repeat('x', 39999))::bytea", "NULL", Row("Dsecond")});
    ASSERT_TRUE(sink_->WaitFor("data", 2)) << sink_->Traces();

    std::vector<std::string> crowd;
    for (int i = 1; i <= 300; ++i)
        crowd.push_back(Row("Dn" + std::to_string(i)));
    Write(crowd);
    ASSERT_TRUE(sink_->WaitFor("data", 2 + 256)) << sink_->Traces();
    Write({Row("Dlast")});
    ASSERT_TRUE(sink_->WaitFor("data", 2 + 256 + 1)) << sink_->Traces();
    // Another poll or two: what was set aside does not come again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), 2u + 256u + 1u);
    EXPECT_EQ(delivered[0], u"first");
    EXPECT_EQ(delivered[1], u"second");
    EXPECT_EQ(delivered[2], u"n1");
    // Indices 2 through 257 hold n1 to n256, in the order written.
    EXPECT_EQ(delivered[257], u"n256");
    EXPECT_EQ(delivered[258], u"last");
    // Set-aside rows are reported as traces under MCT_E_BAD_LENGTH, not as errors.
    EXPECT_TRUE(sink_->Calls("error").empty()) << sink_->Traces();

    const auto reports = FailingTraces(MCT_E_BAD_LENGTH);
    std::string all;
    for (const auto& r : reports)
        all += r + "\n";
    // Row numbers count from 1 within a poll: the oversized row is row 2 of the first write, and
    // the first row past the limit is row 257 of the second.
    EXPECT_NE(all.find("row 2 holds 40000 bytes, over the 32766 a row may hold <Dxxxx"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("row 3 is NULL"), std::string::npos) << all;
    EXPECT_NE(all.find("row 257 is beyond the 256 rows a poll may take <Dn257>"), std::string::npos)
        << all;
    // 300 − 256 = 44 rows are beyond the limit. The report names row 257 and sums up part of the
    // rest as "and 36 more".
    EXPECT_NE(all.find("and 36 more"), std::string::npos) << all;
    // Nothing is left with the exchange's side to be taken again.
    ASSERT_NO_THROW(server_->Run("exchange", "DO $$ BEGIN IF EXISTS (SELECT 1 FROM odd.outbox) "
                                             "THEN RAISE EXCEPTION 'rows left'; END IF; END $$"));
}

// In shut the put procedure is revoked from PUBLIC, so the first put fails with PostgreSQL's
// permission error. The test sends nothing itself; Heartbeat is given a non-empty value instead.
TEST_F(OmctRowsTest, APutProcedureTheGatewayMayNotRunIsNamedAsTheCause) {
    sink_->settings[u"Heartbeat"] = u"XOWV";
    ASSERT_EQ(Open(u"shut"), S_OK) << sink_->Traces();
    ASSERT_TRUE(sink_->WaitFor("error", 1)) << sink_->Traces();
    const auto causes = FailingTraces(DISP_E_EXCEPTION);
    ASSERT_FALSE(causes.empty()) << sink_->Traces();
    // The first DISP_E_EXCEPTION trace must name the put for CID 1 and carry the database message.
    EXPECT_NE(causes.front().find("OMCT::OraPutMessages(CID=1, [DB Error <"), std::string::npos)
        << causes.front();
    EXPECT_NE(causes.front().find("permission denied for procedure put_ctci_messages_sp"),
              std::string::npos)
        << causes.front();
}

} // namespace
} // namespace omct_test
