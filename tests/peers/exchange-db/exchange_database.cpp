/*
 * Sets up a PostgreSQL test database for the exchange peer. It creates two login roles with random
 * passwords and the database, runs the procedures script, and grants both roles all rights on the
 * tables and sequences it made. Then it writes a libpq service file and a password file, each
 * readable only by its owner. Only the exchange role's password goes into the password file; the
 * gateway's is returned in ExchangeDatabase.
 */
#include "tests/peers/exchange-db/exchange_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace exchange_db {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDatabase = "exchange";

} // namespace

void WritePrivateFile(const fs::path& file, const std::string& text) {
    // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
    // own mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string());
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Partial writes loop until all text is written; a return of 0 or an error closes the
        // descriptor and throws.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string RandomHex(std::size_t bytes) {
    std::random_device random;
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        // Each byte gives two hex digits, and digits holds those two plus the terminating NUL, so
        // RandomHex(16) returns 32 characters.
        std::snprintf(digits, sizeof digits, "%02x", random() & 0xff);
        out += digits;
    }
    return out;
}

std::string RandomPassword() {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // Picks 24 characters uniformly from the 62 letters and digits.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (int i = 0; i < 24; ++i)
        out += kAlphabet[pick(random)];
    return out;
}

ExchangeDatabase PrepareExchangeDatabase(PgTestServer& server, const fs::path& dir) {
    ExchangeDatabase db;
    db.service = kDatabase;
    db.gateway_user = "kov";
    db.gateway_password = RandomPassword();
    db.exchange_user = "exchange_desk";
    const std::string exchange_password = RandomPassword();
    // The passwords are letters and digits only, so they stand in the statements as they are.
    server.Run("postgres",
               "CREATE ROLE " + db.gateway_user + " LOGIN PASSWORD '" + db.gateway_password + "'");
    server.Run("postgres",
               "CREATE ROLE " + db.exchange_user + " LOGIN PASSWORD '" + exchange_password + "'");
    // Run while connected to the postgres database, since the new database does not exist until
    // this statement.
    server.Run("postgres", std::string("CREATE DATABASE ") + kDatabase);
    server.RunScript(kDatabase, MVR_EXCHANGE_PROCEDURES);
    // The grants come after the script because "ALL TABLES IN SCHEMA" covers only tables that
    // already exist.
    for (const std::string& user : {db.gateway_user, db.exchange_user}) {
        server.Run(kDatabase, "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + user);
        server.Run(kDatabase, "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + user);
    }
    db.service_file = dir / "pg_service.conf";
    db.password_file = dir / "pgpass";
    // host names the server's directory for a local socket connection, under a section named after
    // the service.
    WritePrivateFile(db.service_file, "[" + db.service + "]\nhost=" + server.Directory().string() +
                                          "\ndbname=" + kDatabase + "\n");
    // A password-file line is host:port:database:user:password; the two * match any host and port.
    WritePrivateFile(db.password_file, "*:*:" + std::string(kDatabase) + ":" + db.exchange_user +
                                           ":" + exchange_password + "\n");
    return db;
}

} // namespace exchange_db
