#pragma once
// The client over libpq. Calls run in non-blocking mode and wait on the connection's
// socket together with the interrupt event, so each call ends at its time-out or at an
// interrupt. A timed-out statement is cancelled on the server (PQcancel) and its result
// drained within a short grace; an interrupted one, or one whose cancel does not land in
// time, has its connection dropped, which ends the server's work as well.
#include "db/client.h"
#include "platform/sync/event.h"

#include <memory>

struct pg_conn;

namespace mvr::db {

class PgClient final : public Client {
public:
    // How long a cancelled statement's result is waited for before the line is dropped.
    static constexpr std::chrono::milliseconds kCancelGrace{2'000};

    PgClient();
    ~PgClient() override;
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;

    void Connect(const ConnectParams& params) override;
    void Disconnect() noexcept override;
    bool IsConnected() const noexcept override;
    std::vector<Row> Execute(std::string_view sql, std::span<const Param> params) override;
    void SetCallTimeout(std::chrono::milliseconds timeout) noexcept override {
        call_timeout_ = timeout;
    }
    void Begin() override;
    void Commit() override;
    void Rollback() noexcept override;
    void Interrupt() noexcept override;
    void ClearInterrupt() noexcept override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Wake { ready, timed_out, interrupted };

    // Waits until the socket is readable (and writable when asked), the deadline passes or
    // an interrupt comes.
    Wake WaitSocket(bool for_write, Clock::time_point deadline);
    std::vector<Row> Collect(Clock::time_point deadline, std::string& command_status);
    // Throws DbTimeout when `timed_out`, else DbError.
    [[noreturn]] void Abandon(const char* why, bool try_cancel, bool timed_out = false);
    std::string LastError() const;

    struct Closer {
        void operator()(pg_conn* conn) const noexcept;
    };
    std::unique_ptr<pg_conn, Closer> conn_;
    std::chrono::milliseconds call_timeout_{30'000};
    sync::Event interrupt_;
};

} // namespace mvr::db
