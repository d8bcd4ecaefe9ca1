/*
 * Hands out numbered clients that share one ScriptedDatabase. Each client's Execute, Begin, Commit
 * and Rollback pass through Run, which records the call under the shared mutex and then answers it
 * with the OnExecute handler, called outside the lock so that it can block in Hang or read Calls.
 * Connect records its parameters and consults the OnConnect handler in the same way. A client's
 * number is its index in interrupted_, so Interrupt on one client wakes only that client's Hang.
 * Every recorded call notifies changed_, so WaitFor can watch calls arrive from other threads.
 */
#include "db/scripted_client.h"

namespace mvr::db {

class ScriptedClient final : public Client {
public:
    // number is the client's slot in interrupted_, as NewClient assigns it.
    ScriptedClient(std::shared_ptr<ScriptedDatabase> db, int number)
        : db_(std::move(db)), number_(number) {}

    void Connect(const ConnectParams& params) override {
        // Connected runs first, so a connect handler that throws DbError leaves connected_ false
        // and the timeout unchanged, although the params are already recorded.
        db_->Connected(params, number_);
        connected_ = true;
        timeout_ = params.call_timeout;
    }
    // Only the flag is cleared; the client's slot and its recorded calls stay in the database.
    void Disconnect() noexcept override { connected_ = false; }
    bool IsConnected() const noexcept override { return connected_; }
    std::vector<Row> Execute(std::string_view sql, std::span<const Param> params) override {
        // Checked before Run, so a call made while disconnected is never recorded.
        if (!connected_)
            throw DbError("not connected");
        // The current timeout is passed, so ScriptedCall.timeout shows the bound that Connect or
        // SetCallTimeout set at the moment of the call.
        return db_->Run(number_, sql, params, timeout_);
    }
    void SetCallTimeout(std::chrono::milliseconds timeout) noexcept override { timeout_ = timeout; }
    void Begin() override { Execute("BEGIN", {}); }
    void Commit() override { Execute("COMMIT", {}); }
    // ROLLBACK is recorded and answered like any statement; any failure, including not connected
    // or interrupted, is swallowed to keep the noexcept promise.
    void Rollback() noexcept override {
        try {
            Execute("ROLLBACK", {});
        } catch (...) {
        }
    }
    // Until ClearInterrupt, every Run of this client throws "interrupted" without being recorded.
    void Interrupt() noexcept override { db_->SetInterrupted(number_, true); }
    void ClearInterrupt() noexcept override { db_->SetInterrupted(number_, false); }

private:
    std::shared_ptr<ScriptedDatabase> db_;
    int number_;
    bool connected_ = false;
    std::chrono::milliseconds timeout_{30'000};
};

std::unique_ptr<Client> ScriptedDatabase::NewClient() {
    std::lock_guard lock(mutex_);
    // The slot is appended under the lock, so numbers run 0, 1, 2 in creation order: the first
    // client sees size 1 and gets 1 - 1 = 0.
    interrupted_.push_back(false);
    // shared_from_this needs the database to be owned by a shared_ptr, which Make guarantees; each
    // client then keeps the database alive.
    return std::make_unique<ScriptedClient>(shared_from_this(),
                                            static_cast<int>(interrupted_.size()) - 1);
}

void ScriptedDatabase::OnExecute(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ScriptedDatabase::OnConnect(ConnectHandler handler) {
    std::lock_guard lock(mutex_);
    connect_handler_ = std::move(handler);
}

void ScriptedDatabase::Connected(const ConnectParams& params, int client) {
    ConnectHandler handler;
    {
        std::lock_guard lock(mutex_);
        connects_.push_back(params);
        // The handler is copied under the lock and called outside it, so it may call back into the
        // database without deadlock, and a concurrent OnConnect cannot swap it mid-call.
        handler = connect_handler_;
    }
    if (handler)
        handler(params, client);
}

std::vector<Row> ScriptedDatabase::Run(int client, std::string_view sql,
                                       std::span<const Param> params,
                                       std::chrono::milliseconds timeout) {
    // The params are copied into the call before locking, because the span does not outlive this
    // call.
    ScriptedCall call{client, std::string(sql), {params.begin(), params.end()}, timeout};
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // An interrupted client fails before its call is recorded or reaches the handler.
        if (interrupted_[static_cast<std::size_t>(client)])
            throw DbError("interrupted");
        calls_.push_back(call);
        handler = handler_;
    }
    changed_.notify_all();
    // With no handler installed, every call yields no rows.
    return handler ? handler(call) : std::vector<Row>{};
}

void ScriptedDatabase::Hang(int client) {
    std::unique_lock lock(mutex_);
    // The wait ends on this client's interrupt or after kHangBound; it throws either way.
    changed_.wait_for(lock, kHangBound, [&] {
        return static_cast<bool>(interrupted_[static_cast<std::size_t>(client)]);
    });
    throw DbError("interrupted");
}

void ScriptedDatabase::SetInterrupted(int client, bool interrupted) {
    {
        std::lock_guard lock(mutex_);
        interrupted_[static_cast<std::size_t>(client)] = interrupted;
    }
    changed_.notify_all();
}

std::vector<ScriptedCall> ScriptedDatabase::Calls() const {
    std::lock_guard lock(mutex_);
    // A copy is returned so the caller can read it without holding the lock.
    return calls_;
}

std::vector<ConnectParams> ScriptedDatabase::Connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int ScriptedDatabase::Clients() const {
    std::lock_guard lock(mutex_);
    // The count covers every client ever made, including disconnected or destroyed ones.
    return static_cast<int>(interrupted_.size());
}

std::vector<ScriptedCall> ScriptedDatabase::CallsWith(std::string_view part) const {
    std::vector<ScriptedCall> out;
    // Works on a snapshot from Calls, so moving out of its elements touches nothing shared; the
    // match is a plain substring.
    for (auto& c : Calls()) {
        if (c.sql.find(part) != std::string::npos)
            out.push_back(std::move(c));
    }
    return out;
}

bool ScriptedDatabase::WaitFor(const std::function<bool(const std::vector<ScriptedCall>&)>& pred,
                               std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must not call Calls or any other locking member; the
    // result is false when bound runs out first.
    return changed_.wait_for(lock, bound, [&] { return pred(calls_); });
}

} // namespace mvr::db
