#pragma once
// A throw-away PostgreSQL server for integration tests: a cluster made with initdb in a
// temporary directory (as the postgres account when we are root), listening only on a
// Unix socket in that directory, with password logons. Stopped and removed on destruction.
#include "db/client.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace exchange_db {

// The directory holding initdb and pg_ctl: $MVR_PG_BIN, else the newest
// /usr/lib/postgresql/<version>/bin, else the PATH; nullopt when none has both.
std::optional<std::filesystem::path> FindServerBinaries();

class PgTestServer {
public:
    static constexpr const char* kSuperuser = "postgres";

    // Starts a server; throws std::runtime_error with the server's log when it cannot.
    explicit PgTestServer(const std::filesystem::path& bin);
    ~PgTestServer();
    PgTestServer(const PgTestServer&) = delete;
    PgTestServer& operator=(const PgTestServer&) = delete;

    const std::filesystem::path& Directory() const { return dir_; }
    // Logon parameters of the superuser on `dbname`.
    mvr::db::ConnectParams Superuser(const std::string& dbname = "postgres") const;
    // Runs an SQL script file with psql as the superuser; throws on failure.
    void RunScript(const std::string& dbname, const std::filesystem::path& script) const;
    // Runs one statement as the superuser.
    void Run(const std::string& dbname, const std::string& sql) const;

private:
    std::vector<std::string> AsServerAccount(std::vector<std::string> argv) const;

    std::filesystem::path bin_;
    mvr::test::TempDir temp_{"pgtest"}; // removed, server files included, after the stop
    std::filesystem::path dir_ = temp_.Path();
    std::string password_;
    bool as_postgres_ = false;
    bool running_ = false;
};

// Starts the one server of a test suite and runs `prepare` on it. Without server binaries it
// gives none and says why in `skip`; a server that cannot start or be prepared gives none
// and leaves the error in `failure` (binaries exist, so the tests fail rather than skip).
std::unique_ptr<PgTestServer> StartSuiteServer(const std::function<void(PgTestServer&)>& prepare,
                                               std::string& skip, std::string& failure);

} // namespace exchange_db
