#pragma once
// A scripted stand-in for the database client, for unit tests of the code that uses it.
// One ScriptedDatabase makes the clients; every call of every client (statements, BEGIN,
// COMMIT, ROLLBACK) is recorded in order and answered by the test's handler, which may
// return rows, throw DbError, or hang until the client is interrupted.
#include "db/client.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace mvr::db {

class ScriptedDatabase;

struct ScriptedCall {
    int client = 0; // the number of the client, in the order they were made
    std::string sql;
    std::vector<Param> params;
    std::chrono::milliseconds timeout{0}; // the client's call bound when the call was made
};

class ScriptedDatabase : public std::enable_shared_from_this<ScriptedDatabase> {
public:
    // How long a hanging call waits for its interrupt before it fails anyway.
    static constexpr std::chrono::seconds kHangBound{60};

    using Handler = std::function<std::vector<Row>(const ScriptedCall&)>;
    using ConnectHandler = std::function<void(const ConnectParams&, int client)>;

    static std::shared_ptr<ScriptedDatabase> Make() {
        return std::shared_ptr<ScriptedDatabase>(new ScriptedDatabase);
    }

    std::unique_ptr<Client> NewClient();

    // Answers every call; by default none gives rows.
    void OnExecute(Handler handler);
    // Checks every connect (throw DbError to refuse it); by default all succeed.
    void OnConnect(ConnectHandler handler);

    // For a handler: waits until `client` is interrupted (or kHangBound), then throws.
    [[noreturn]] void Hang(int client);

    std::vector<ScriptedCall> Calls() const;
    std::vector<ConnectParams> Connects() const;
    int Clients() const;
    // Calls whose text contains `part`.
    std::vector<ScriptedCall> CallsWith(std::string_view part) const;
    // Waits (bounded) until `pred` holds for the calls so far.
    bool WaitFor(const std::function<bool(const std::vector<ScriptedCall>&)>& pred,
                 std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

private:
    friend class ScriptedClient;
    ScriptedDatabase() = default;
    std::vector<Row> Run(int client, std::string_view sql, std::span<const Param> params,
                         std::chrono::milliseconds timeout);
    void Connected(const ConnectParams& params, int client);
    void SetInterrupted(int client, bool interrupted);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    ConnectHandler connect_handler_;
    std::vector<ScriptedCall> calls_;
    std::vector<ConnectParams> connects_;
    std::vector<bool> interrupted_;
};

} // namespace mvr::db
