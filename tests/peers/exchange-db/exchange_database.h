#pragma once
// The exchange's database made ready for a run of the real gateway: the procedures, an
// account for the gateway and one for the exchange's side, and libpq's own files that name
// the database (a service file) and hold the exchange side's password (a password file,
// readable by its owner only), so no password is ever given on a command line.
#include "tests/peers/exchange-db/pg_test_server.h"

#include <filesystem>
#include <string>

namespace exchange_db {

struct ExchangeDatabase {
    std::string service;                 // the service name, as `OracleTNS` gives it
    std::string gateway_user;            // the account the gateway logs on with
    std::string gateway_password;        // kept by the caller (sealed into the gateway's settings)
    std::string exchange_user;           // the account of the exchange's side
    std::filesystem::path service_file;  // for PGSERVICEFILE
    std::filesystem::path password_file; // for PGPASSFILE
};

// Creates the database "exchange" with the procedures and both accounts on `server`, and
// writes the two files into `dir`. Throws std::runtime_error on failure.
ExchangeDatabase PrepareExchangeDatabase(PgTestServer& server, const std::filesystem::path& dir);

// A random password of letters and digits.
std::string RandomPassword();
// `bytes` random bytes as hexadecimal digits.
std::string RandomHex(std::size_t bytes);
// Writes `text` to a new file readable by its owner only; throws std::runtime_error.
void WritePrivateFile(const std::filesystem::path& file, const std::string& text);

} // namespace exchange_db
