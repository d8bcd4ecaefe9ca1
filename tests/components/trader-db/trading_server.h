#pragma once
// The real PostgreSQL server of a test suite, with the sample schema in database "trading",
// and the service file through which the trader's "OraTNS" names it.
#include "db/pg_client.h"
#include "tests/peers/exchange-db/pg_test_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace mvr::dbtrader::test {

// Started once per suite: a missing server leaves `skip` set, a broken one `failure`.
struct TradingServer {
    static void StartServer() {
        server = exchange_db::StartSuiteServer(
            [](exchange_db::PgTestServer& s) {
                s.Run("postgres", "CREATE DATABASE trading");
                s.RunScript("trading", MVR_DBTRADER_SAMPLE_SCHEMA);
            },
            skip, failure);
    }
    static void StopServer() { server.reset(); }

    // Writes a service file in `dir` that names the server "trading", points libpq at it
    // and empties the tables; the superuser's account.
    static db::ConnectParams Prepare(const std::filesystem::path& dir) {
        const auto admin = server->Superuser("trading");
        std::ofstream(dir / "pg_service.conf")
            << "[trading]\nhost=" << admin.host << "\nport=" << admin.port << "\ndbname=trading\n";
        ::setenv("PGSERVICEFILE", (dir / "pg_service.conf").c_str(), 1);
        server->Run("trading", "TRUNCATE inbox, outbox, sessions, sent");
        return admin;
    }

    static inline std::unique_ptr<exchange_db::PgTestServer> server;
    static inline std::string skip, failure;
};

} // namespace mvr::dbtrader::test
