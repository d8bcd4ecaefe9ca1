#pragma once
// The database client shared by the database transport and the database trader: one
// connection, statements with positional parameters ($1, $2, ...), whole tables passed as
// one array parameter, values read from the result row, explicit transactions. Every call
// is bounded, and Interrupt() from any thread ends the call in progress promptly, so the
// thread that owns the connection can always reach its stop check.
//
// A connection belongs to one thread at a time; only Interrupt may be called from others.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mvr::db {

// A failure of the database or of the line to it. `state` is the SQLSTATE when the server
// gave one.
class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, std::string state = {})
        : std::runtime_error(message), state_(std::move(state)) {}
    const std::string& State() const { return state_; }

private:
    std::string state_;
};

// A statement that ran out of its time and was ended for it: the call may be made again.
class DbTimeout : public DbError {
public:
    using DbError::DbError;
};

// Each non-empty value is passed to the client library as its own keyword, never as a
// connection string, so no value can change another.
struct ConnectParams {
    std::string service; // a service of the service file (PGSERVICEFILE)
    std::string host;    // a host name, or a directory holding the server's Unix socket
    std::string port;
    std::string dbname;
    std::string user;
    std::string password;
    std::string application_name;
    std::chrono::milliseconds connect_timeout{30'000}; // the whole logon
    std::chrono::milliseconds call_timeout{30'000};    // each statement
};

// Parameter kinds, sent in binary so 8-bit texts pass unchanged.
struct Bytea {
    std::string bytes;
};
struct ByteaArray {
    std::vector<std::string> items;
};
struct Int32Array {
    std::vector<std::int32_t> items;
};
struct TextArray {
    std::vector<std::string> items;
};
using Param = std::variant<std::nullptr_t, std::int32_t, std::string, Bytea, ByteaArray, Int32Array,
                           TextArray>;

// One result value in the server's binary form; nullopt for SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// Decoders of binary result values; DbError for a value of another form.
std::int32_t DecodeInt32(const Value& value);
std::vector<std::string> DecodeByteaArray(const Value& value);
// The same with NULL elements kept as nullopt, for a caller that sets such an element aside
// instead of refusing the whole array.
std::vector<Value> DecodeByteaArrayWithNulls(const Value& value);
std::vector<std::string> DecodeTextArray(const Value& value);
std::vector<std::int32_t> DecodeInt32Array(const Value& value);

class Client {
public:
    virtual ~Client() = default;

    // Connects within params.connect_timeout. DbError on failure (the message never holds
    // the password).
    virtual void Connect(const ConnectParams& params) = 0;
    virtual void Disconnect() noexcept = 0;
    virtual bool IsConnected() const noexcept = 0;

    // Runs one statement and returns its rows. DbError on failure and on interruption,
    // DbTimeout on time-out.
    virtual std::vector<Row> Execute(std::string_view sql, std::span<const Param> params) = 0;
    // The bound of each statement from now on; Connect sets it to params.call_timeout.
    virtual void SetCallTimeout(std::chrono::milliseconds timeout) noexcept = 0;

    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Ends a transaction after a failure; never throws (a broken line is dropped instead).
    virtual void Rollback() noexcept = 0;

    // Any thread: the call in progress, and every later one until ClearInterrupt, fails
    // promptly with DbError.
    virtual void Interrupt() noexcept = 0;
    virtual void ClearInterrupt() noexcept = 0;
};

} // namespace mvr::db
