/*
 * Finds PostgreSQL server binaries and runs a private cluster for tests. FindServerBinaries picks
 * the directory. The PgTestServer constructor writes a random superuser password and runs initdb
 * and pg_ctl start, through runuser as the postgres account when the process is root; the
 * destructor stops the server before the temporary directory is removed. Superuser, RunScript and
 * Run reach the server over the Unix socket in that directory with the password. StartSuiteServer
 * wraps the start and a preparation step, telling a missing installation apart from a failing one.
 */
#include "tests/peers/exchange-db/pg_test_server.h"

#include "db/pg_client.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace exchange_db {
namespace fs = std::filesystem;

namespace {

bool HasServer(const fs::path& dir) {
    std::error_code ec;
    // Both programs must be present; a directory with only one is passed over.
    return fs::is_regular_file(dir / "initdb", ec) && fs::is_regular_file(dir / "pg_ctl", ec);
}

// Version directories compare by number: 9.6 < 15 < 16.
double VersionOf(const fs::path& dir) {
    try {
        // std::stod reads "9.6" as 9.6 and "16" as 16; a name that starts with no number gives -1,
        // so it sorts last.
        return std::stod(dir.filename().string());
    } catch (...) {
        return -1;
    }
}

// A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::optional<fs::path> FindServerBinaries() {
    // $MVR_PG_BIN wins only when it holds both programs; otherwise the search falls through.
    if (const char* env = std::getenv("MVR_PG_BIN"); env && HasServer(env))
        return fs::path(env);
    std::vector<fs::path> versions;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (HasServer(entry.path() / "bin"))
            versions.push_back(entry.path());
    }
    if (!versions.empty()) {
        // Descending by version, so the newest installed directory comes first.
        std::sort(versions.begin(), versions.end(),
                  [](const fs::path& a, const fs::path& b) { return VersionOf(a) > VersionOf(b); });
        return versions.front() / "bin";
    }
    if (const char* path = std::getenv("PATH")) {
        std::istringstream parts(path);
        // PATH entries are tried in order, empty ones skipped; the first with both programs wins.
        for (std::string part; std::getline(parts, part, ':');) {
            if (!part.empty() && HasServer(part))
                return fs::path(part);
        }
    }
    return std::nullopt;
}

std::vector<std::string> PgTestServer::AsServerAccount(std::vector<std::string> argv) const {
    if (!as_postgres_)
        return argv;
    // runuser -u postgres -- runs the command as that account; the absolute path is used when
    // present, otherwise PATH must find it.
    std::vector<std::string> wrapped{
        fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "runuser", "-u", kSuperuser, "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

PgTestServer::PgTestServer(const fs::path& bin) : bin_(bin) {
    std::random_device random;
    // Two random_device draws make the password, which goes into pwfile for initdb's --pwfile
    // rather than onto a command line. dir_ is already set here, being initialized from temp_
    // before the body runs.
    password_ = "pw" + std::to_string(random()) + std::to_string(random());
    { std::ofstream(dir_ / "pwfile") << password_ << "\n"; }
    // The server refuses to run as root: it runs as the postgres account, which must own
    // its directory.
    if (::geteuid() == 0) {
        const passwd* account = ::getpwnam(kSuperuser);
        if (!account)
            throw std::runtime_error("running as root and there is no postgres account");
        as_postgres_ = true;
        // The directory and pwfile must belong to postgres so initdb, run as that account, can
        // read the file and create the data directory inside.
        for (const auto& p : {dir_, dir_ / "pwfile"}) {
            if (::chown(p.c_str(), account->pw_uid, account->pw_gid) != 0)
                throw std::runtime_error("cannot hand the test directory to postgres");
        }
    }
    mvr::process::Options init;
    // scram-sha-256 makes every logon need the password; --no-sync skips flushing the new cluster
    // to disk.
    init.argv = AsServerAccount({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U",
                                 kSuperuser, "--pwfile", (dir_ / "pwfile").string(), "-A",
                                 "scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"});
    init.capture_output = true;
    init.capture_error = true;
    init.timeout = std::chrono::seconds(120);
    const auto made = mvr::process::Run(init);
    if (!made.ok())
        throw std::runtime_error("initdb failed: " + mvr::process::Describe(made, init) + "\n" +
                                 made.error);

    mvr::process::Options start;
    // -w waits until the server accepts connections. -k puts the socket in the test directory and
    // an empty listen_addresses turns off TCP, so only that socket takes logons; fsync=off gives
    // up durability for speed.
    start.argv = AsServerAccount(
        {(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
         (dir_ / "server.log").string(), "-w", "-t", "120", "-o",
         "-k " + dir_.string() + " -c listen_addresses= -c fsync=off -c max_connections=40",
         "start"});
    start.capture_output = true;
    start.capture_error = true;
    start.timeout = std::chrono::seconds(150);
    const auto started = mvr::process::Run(start);
    if (!started.ok())
        throw std::runtime_error(
            "the test server did not start: " + mvr::process::Describe(started, start) + "\n" +
            Slurp(dir_ / "server.log"));
    // Set only after a successful start, so the destructor stops only a started server; a throwing
    // constructor runs no destructor at all.
    running_ = true;
}

PgTestServer::~PgTestServer() {
    if (running_) {
        mvr::process::Options stop;
        // Immediate mode stops without a clean shutdown, and the result is ignored. temp_ is
        // destroyed after this body, so the files are removed only after the stop.
        stop.argv = AsServerAccount({(bin_ / "pg_ctl").string(), "-D", (dir_ / "data").string(),
                                     "-m", "immediate", "-w", "-t", "60", "stop"});
        stop.capture_output = true;
        stop.capture_error = true;
        stop.timeout = std::chrono::seconds(90);
        mvr::process::Run(stop);
    }
}

mvr::db::ConnectParams PgTestServer::Superuser(const std::string& dbname) const {
    mvr::db::ConnectParams p;
    // The host is the directory given to -k, so the connection goes through the server's socket.
    p.host = dir_.string();
    p.dbname = dbname;
    p.user = kSuperuser;
    p.password = password_;
    return p;
}

void PgTestServer::RunScript(const std::string& dbname, const fs::path& script) const {
    mvr::process::Options psql;
    const fs::path own = bin_ / "psql";
    // -X skips psqlrc files; ON_ERROR_STOP=1 makes psql exit non-zero on the first failing
    // statement, which ran.ok() then reports.
    psql.argv = {fs::exists(own) ? own.string() : std::string("psql"),
                 "-X",
                 "-q",
                 "-v",
                 "ON_ERROR_STOP=1",
                 "-h",
                 dir_.string(),
                 "-U",
                 kSuperuser,
                 "-d",
                 dbname,
                 "-f",
                 script.string()};
    // The password goes through the environment, not the argument list.
    psql.environment = {{"PGPASSWORD", password_}};
    psql.capture_output = true;
    psql.capture_error = true;
    const auto ran = mvr::process::Run(psql);
    if (!ran.ok())
        throw std::runtime_error("psql failed: " + mvr::process::Describe(ran, psql) + "\n" +
                                 ran.error);
}

void PgTestServer::Run(const std::string& dbname, const std::string& sql) const {
    // Each call opens its own connection as the superuser.
    mvr::db::PgClient client;
    client.Connect(Superuser(dbname));
    client.Execute(sql, {});
}

std::unique_ptr<PgTestServer> StartSuiteServer(const std::function<void(PgTestServer&)>& prepare,
                                               std::string& skip, std::string& failure) {
    const auto bin = FindServerBinaries();
    // No binaries: only skip is set, so the caller skips instead of failing.
    if (!bin) {
        skip = "no PostgreSQL server binaries (initdb, pg_ctl) found";
        return nullptr;
    }
    try {
        auto server = std::make_unique<PgTestServer>(*bin);
        if (prepare)
            prepare(*server);
        return server;
    } catch (const std::exception& e) {
        failure = e.what();
        return nullptr;
    }
}

} // namespace exchange_db
