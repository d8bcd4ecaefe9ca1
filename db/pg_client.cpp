/*
 * PgClient drives libpq in non-blocking mode. Connect polls the logon, and Execute sends one
 * statement with binary parameters and results. Collect then flushes it and reads every result.
 * Each wait goes through WaitSocket, which polls the connection's socket together with the
 * interrupt event. A failed call reaches Abandon, which may cancel the statement and drain it
 * within kCancelGrace, and drops conn_ (freed by PQfinish) when the line is still busy or
 * interrupted.
 */
#include "db/pg_client.h"

#include "db/binary_values.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>

namespace mvr::db {
namespace {

// Trailing newlines and spaces of libpq's messages are cut; a null or blank message gets a fixed
// text, so no DbError is empty.
std::string Trimmed(const char* text) {
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? std::string("unknown database error") : out;
}

struct ResultCloser {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using UniqueResult = std::unique_ptr<PGresult, ResultCloser>;

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Capped at 60 seconds so a far deadline cannot overflow poll's int; WaitSocket loops until
    // the real deadline. A past deadline gives 0, a poll that returns at once.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

} // namespace

void PgClient::Closer::operator()(pg_conn* conn) const noexcept {
    PQfinish(conn);
}

// The event stays set until ClearInterrupt resets it, which is how every later call fails as well.
PgClient::PgClient() : interrupt_(sync::ResetMode::manual) {}

PgClient::~PgClient() = default;

std::string PgClient::LastError() const {
    return Trimmed(conn_ ? PQerrorMessage(conn_.get()) : nullptr);
}

PgClient::Wake PgClient::WaitSocket(bool for_write, Clock::time_point deadline) {
    for (;;) {
        if (interrupt_.IsSet())
            return Wake::interrupted;
        // Slot 0 is the connection; the interrupt event fills up to two more, counted in extra.
        std::array<pollfd, 3> fds{};
        fds[0].fd = PQsocket(conn_.get());
        fds[0].events = static_cast<short>(POLLIN | (for_write ? POLLOUT : 0));
        const std::size_t extra = interrupt_.PollSet(std::span<pollfd, 2>(fds.data() + 1, 2));
        const int wait = MillisecondsUntil(deadline);
        const int n = ::poll(fds.data(), 1 + extra, wait);
        if (n < 0 && errno != EINTR)
            throw DbError("waiting for the database failed");
        // Only activity on the connection's socket counts as ready. A wake from the interrupt's
        // descriptors loops back to the IsSet check, and EINTR or a capped time-out before the
        // deadline loops too.
        if (n > 0 && fds[0].revents != 0)
            return Wake::ready;
        if (n == 0 && Clock::now() >= deadline)
            return Wake::timed_out;
    }
}

void PgClient::Connect(const ConnectParams& params) {
    Disconnect();
    call_timeout_ = params.call_timeout;
    // Both arrays point into params' strings, which outlive the call, and end with nullptr as
    // libpq's keyword form needs.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    const auto add = [&](const char* key, const std::string& value) {
        if (!value.empty()) {
            keys.push_back(key);
            values.push_back(value.c_str());
        }
    };
    add("service", params.service);
    add("host", params.host);
    add("port", params.port);
    add("dbname", params.dbname);
    add("user", params.user);
    add("password", params.password);
    add("application_name", params.application_name);
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: no value is ever read as a connection string.
    conn_.reset(PQconnectStartParams(keys.data(), values.data(), 0));
    if (!conn_)
        throw DbError("out of memory while connecting");
    // A start that fails at once reports libpq's own message, read before the handle is freed, so
    // IsConnected stays false.
    if (PQstatus(conn_.get()) == CONNECTION_BAD) {
        const std::string why = LastError();
        conn_.reset();
        throw DbError(why);
    }
    const auto deadline = Clock::now() + params.connect_timeout;
    // libpq's rule for a started connection: wait until the socket is writable before the first
    // PQconnectPoll.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            const std::string why = LastError();
            conn_.reset();
            throw DbError(why);
        }
        // Every round shares one deadline, so connect_timeout bounds the whole logon, not each
        // step.
        const Wake wake = WaitSocket(status == PGRES_POLLING_WRITING, deadline);
        if (wake != Wake::ready) {
            conn_.reset();
            throw DbError(wake == Wake::interrupted ? "the connect was interrupted"
                                                    : "the connect timed out");
        }
        status = PQconnectPoll(conn_.get());
    }
    // Non-blocking only after logon, so PQsendQueryParams and PQflush never block and every wait
    // of a statement goes through WaitSocket.
    if (PQsetnonblocking(conn_.get(), 1) != 0) {
        const std::string why = LastError();
        conn_.reset();
        throw DbError(why);
    }
}

void PgClient::Disconnect() noexcept {
    conn_.reset();
}

bool PgClient::IsConnected() const noexcept {
    return conn_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

void PgClient::Abandon(const char* why, bool try_cancel, bool timed_out) {
    if (try_cancel && conn_) {
        if (PGcancel* cancel = PQgetCancel(conn_.get())) {
            char buffer[256];
            // A separate cancel request; buffer receives libpq's error text, which is not used.
            const bool sent = PQcancel(cancel, buffer, sizeof buffer) != 0;
            PQfreeCancel(cancel);
            if (sent) {
                // The statement's own end is drained so the line can be used again.
                const auto deadline = Clock::now() + kCancelGrace;
                try {
                    std::string ignored;
                    Collect(deadline, ignored);
                } catch (const DbError&) {
                    // the expected "canceling statement" error, or the grace ran out
                }
            }
        }
    }
    // A line still busy after the grace, or any line while an interrupt stands, is dropped, so the
    // next Execute fails with "not connected" until Connect.
    if (conn_ && (PQisBusy(conn_.get()) != 0 || interrupt_.IsSet()))
        conn_.reset();
    if (timed_out)
        throw DbTimeout(why);
    throw DbError(why);
}

std::vector<Row> PgClient::Collect(Clock::time_point deadline, std::string& command_status) {
    // Whatever is still to be sent goes first.
    for (int flushed = PQflush(conn_.get()); flushed != 0; flushed = PQflush(conn_.get())) {
        if (flushed < 0)
            throw DbError(LastError());
        if (WaitSocket(true, deadline) != Wake::ready)
            throw DbError("the statement could not be sent in time");
    }
    std::vector<Row> rows;
    // Only the first error result is kept, but the loop still reads up to the final null result,
    // so the line is idle for the next statement.
    std::optional<DbError> failure;
    for (;;) {
        if (PQconsumeInput(conn_.get()) == 0)
            throw DbError(LastError());
        if (PQisBusy(conn_.get()) != 0) {
            const Wake wake = WaitSocket(false, deadline);
            if (wake == Wake::ready)
                continue;
            throw DbError(wake == Wake::interrupted ? "interrupted" : "timed out");
        }
        UniqueResult result(PQgetResult(conn_.get()));
        if (!result)
            break;
        switch (PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK:
            for (int r = 0; r < PQntuples(result.get()); ++r) {
                Row row;
                for (int c = 0; c < PQnfields(result.get()); ++c) {
                    if (PQgetisnull(result.get(), r, c))
                        row.emplace_back(std::nullopt);
                    else
                        row.emplace_back(
                            std::string(PQgetvalue(result.get(), r, c),
                                        static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
                }
                rows.push_back(std::move(row));
            }
            command_status = PQcmdStatus(result.get());
            break;
        case PGRES_COMMAND_OK:
            command_status = PQcmdStatus(result.get());
            break;
        default:
            if (!failure) {
                const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
                failure.emplace(Trimmed(PQresultErrorMessage(result.get())), state ? state : "");
            }
            break;
        }
    }
    if (failure)
        throw *failure;
    return rows;
}

std::vector<Row> PgClient::Execute(std::string_view sql, std::span<const Param> params) {
    if (!conn_)
        throw DbError("not connected");
    if (interrupt_.IsSet())
        throw DbError("interrupted");
    std::vector<EncodedParam> encoded;
    encoded.reserve(params.size());
    for (const auto& p : params)
        encoded.push_back(Encode(p));
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& e : encoded) {
        types.push_back(e.type_oid);
        // A NULL parameter goes as a null pointer with length 0; formats of 1 mark every parameter
        // binary.
        values.push_back(e.bytes ? e.bytes->data() : nullptr);
        lengths.push_back(e.bytes ? static_cast<int>(e.bytes->size()) : 0);
        formats.push_back(1);
    }
    const std::string text(sql);
    // The last argument asks for binary results, the form the Decode functions read.
    if (PQsendQueryParams(conn_.get(), text.c_str(), static_cast<int>(encoded.size()), types.data(),
                          values.data(), lengths.data(), formats.data(), 1) == 0)
        throw DbError(LastError());
    // The deadline starts once the statement is queued, and Collect's flush counts against it.
    const auto deadline = Clock::now() + call_timeout_;
    try {
        std::string status;
        return Collect(deadline, status);
    } catch (const DbError& e) {
        // An interrupted call is not cancelled: Abandon drops the line, because the interrupt is
        // still set.
        if (interrupt_.IsSet())
            Abandon("the call was interrupted", false);
        // A still-busy or overdue statement is cancelled and drained, raising DbTimeout only when
        // the deadline has passed. A server error on an idle line within time is rethrown as it
        // came, keeping its SQLSTATE.
        if (PQisBusy(conn_.get()) != 0 || Clock::now() >= deadline)
            Abandon("the call timed out", true, Clock::now() >= deadline);
        throw;
    }
}

void PgClient::Begin() {
    Execute("BEGIN", {});
}

void PgClient::Commit() {
    if (!conn_)
        throw DbError("not connected");
    // Read before COMMIT, because after it the line is idle either way.
    const bool aborted = PQtransactionStatus(conn_.get()) == PQTRANS_INERROR;
    Execute("COMMIT", {});
    // COMMIT of a failed transaction answers ROLLBACK without an error.
    if (aborted)
        throw DbError("the transaction was rolled back");
}

void PgClient::Rollback() noexcept {
    try {
        // Only a line inside a transaction is rolled back. Any failure drops the line, and a line
        // still not idle afterwards is dropped too, so the line is left either idle or gone.
        if (conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE)
            Execute("ROLLBACK", {});
    } catch (...) {
        conn_.reset();
    }
    if (conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE)
        conn_.reset();
}

void PgClient::Interrupt() noexcept {
    // Only sets the event; a WaitSocket in progress sees it on its poll and returns interrupted.
    interrupt_.Set();
}

void PgClient::ClearInterrupt() noexcept {
    interrupt_.Reset();
}

} // namespace mvr::db
